// ovrind on a bridged LAN of namespaces: stock clients (dhclient, dhcpcd),
// a scripted client for what stock ones never send, a host that answers
// ARP, and the control-daemon stand-in reading the lease export.
#include "netns.h"
#include "server.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::string;
using std::vector;

string hex32(const char* dotted)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", inet_addr(dotted));
    return text;
}

vector<string> split_lines(const string& text)
{
    vector<string> out;
    std::istringstream in(text);
    string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The texts of ZEMBRA_LOG lines: the fifth tab-separated field.
vector<string> zembra_texts(const string& path)
{
    vector<string> out;
    for (const string& line : split_lines(kxt::read_file(path))) {
        size_t at = 0;
        for (int i = 0; i < 4 && at != string::npos; ++i)
            at = line.find('\t', at + (i ? 1 : 0));
        if (at != string::npos)
            out.push_back(line.substr(at + 1));
    }
    return out;
}

// Tells helper loops of a test to end (they also end on their own bound):
// a helper still running would hold the test's output open.
struct StopFile {
    string path;
    explicit StopFile(const kxt::TempDir& dir)
        : path(dir.path() + "/stop")
    {
    }
    ~StopFile() { kxt::write_file(path, ""); }
    bool raised() const { return access(path.c_str(), F_OK) == 0; }
};

string text_of(uint32_t addr)
{
    in_addr a{addr};
    return inet_ntoa(a);
}

string mac_text(uint8_t last)
{
    char text[32];
    std::snprintf(text, sizeof(text), "02:00:00:00:00:%02X", last);
    return text;
}

// Reading one received message's options.
struct Reply {
    dhcp_message m{};
    int type()
    {
        const uint8_t* t = get_option(&m, DHCP_MESSAGE_TYPE);
        return t ? t[0] : -1;
    }
    bool has(int code) { return get_option(&m, code) != nullptr; }
    uint32_t u32(int code)
    {
        const uint8_t* p = get_option(&m, code);
        uint32_t v = 0;
        if (p)
            std::memcpy(&v, p, 4);
        return v;
    }
    uint32_t lease() { return ntohl(u32(DHCP_LEASE_TIME)); }
};

class Lan : public testing::Test {
protected:
    void SetUp() override
    {
        if (string why = kxt::netns_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        sw_ = topo_.ns("sw");
        srv_ = topo_.ns("srv");
        r_ = topo_.ns("r");
        topo_.bridge(sw_, "br0");
        topo_.veth(srv_, "lan0", sw_, "p-srv", "br0");
        topo_.addr(srv_, "lan0", "198.18.1.1/24");
        topo_.veth(r_, "eth0", sw_, "p-r", "br0");
        topo_.mac(r_, "eth0", "02:00:00:00:00:fe");
        topo_.addr(r_, "eth0", "198.18.1.254/24");
        zlog_ = dir_.path() + "/zembra.log";
        pidfile_ = dir_.path() + "/ovrind.pid";
    }

    // A client namespace on the bridge with a hardware address.
    string host(const string& tag, const string& mac)
    {
        string ns = topo_.ns(tag);
        topo_.veth(ns, "eth0", sw_, "p-" + tag, "br0");
        topo_.mac(ns, "eth0", mac);
        return ns;
    }

    string config(const string& extra = "", const string& lease = "30") const
    {
        return "interface lan0\n"
               "start 198.18.1.100\n"
               "end 198.18.1.110\n"
               "option subnet 255.255.255.0\n"
               "option router 198.18.1.1\n"
               "option dns 198.18.1.1, 198.18.1.2\n"
               "option lease " +
            lease +
            "\n"
            "min_lease 10\n"
            "offer_time 20\n"
            "decline_time 60\n"
            "conflict_time 60\n"
            "auto_time 0\n"
            "static_lease 02:00:00:00:00:51 198.18.1.50\n"
            "pidfile " +
            pidfile_ + "\n" + extra;
    }

    // ctld, then ovrind with `conf`, in their own IPC and PID namespace.
    void start_server(const string& conf)
    {
        string path = dir_.file("ovrind.conf", conf);
        server_ = std::make_unique<kxt::Sandbox>(srv_);
        string ctld_log = dir_.path() + "/ctld.log";
        server_->spawn({KX_CTLD, "serve", "--log", ctld_log});
        ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(ctld_log).find("READY") != string::npos; }, 5000));
        kxt::SpawnOptions o;
        o.stdout_path = dir_.path() + "/ovrind.out";
        o.stderr_path = dir_.path() + "/ovrind.err";
        o.env = {"ZEMBRA_LOG=" + zlog_};
        pid_t p = server_->spawn({kxt::link("ovrind"), path}, o);
        // The parent ends once detached; the daemon writes its pid.
        ASSERT_EQ(server_->wait(p, 5000), 0) << kxt::read_file(o.stdout_path);
        ASSERT_TRUE(kxt::wait_until([&] { return server_pid() > 0; }, 5000));
    }
    int server_pid() const { return std::atoi(kxt::read_file(pidfile_).c_str()); }
    void signal_server(const char* sig)
    {
        kxt::Result r = server_->run({"kill", string("-") + sig, std::to_string(server_pid())});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The export after SIGUSR1, as ctld decodes it. The first record is
    // marked first: every export rewrites it, which shows the signal handled.
    string export_now()
    {
        EXPECT_EQ(server_->call([] {
            int id = shmget(IPC_SHM_KEY, IPC_SHM_SIZE, 0);
            void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1))
                return 1;
            std::memset(at, 0xaa, sizeof(lease_record));
            shmdt(at);
            return 0;
        }),
                  0);
        signal_server("USR1");
        EXPECT_TRUE(kxt::wait_until(
            [&] {
                return server_->run({KX_CTLD, "leases", "--raw"}).out.rfind(string(120, 'a'), 0) != 0;
            },
            3000));
        return server_->run({KX_CTLD, "leases"}).out;
    }
    vector<uint8_t> segment()
    {
        string hex = server_->run({KX_CTLD, "leases", "--raw"}).out;
        vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            if (std::isxdigit(static_cast<unsigned char>(hex[i])))
                bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // Log texts since the last call.
    vector<string> new_texts()
    {
        vector<string> all = zembra_texts(zlog_);
        vector<string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Waits for `text` among the texts not yet taken; gives every text up
    // to it (taken), or all seen at the time-out.
    vector<string> texts_until(const string& text, int timeout_ms = 20000)
    {
        vector<string> out;
        kxt::wait_until(
            [&] {
                for (const string& t : new_texts()) {
                    out.push_back(t);
                    if (t == text)
                        return true;
                }
                return false;
            },
            timeout_ms);
        return out;
    }

    // ---- the scripted client in namespace r --------------------------------

    dhcp_message message(uint8_t type, uint8_t mac_last, bool broadcast = true)
    {
        dhcp_message m;
        init_header(&m, type);
        m.xid = htonl(0x4b580000u + ++xid_);
        m.chaddr[0] = 2;
        m.chaddr[5] = mac_last;
        if (broadcast)
            m.flags = htons(BROADCAST_FLAG);
        return m;
    }
    static void add(dhcp_message& m, uint8_t code, const vector<uint8_t>& data)
    {
        vector<uint8_t> option = {code, static_cast<uint8_t>(data.size())};
        option.insert(option.end(), data.begin(), data.end());
        add_option_string(m.options, option.data());
    }
    static void add_ip(dhcp_message& m, uint8_t code, const char* dotted)
    {
        uint32_t a = inet_addr(dotted);
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        add(m, code, {b[0], b[1], b[2], b[3]});
    }

    // Sends `m` from r (port 68, or from a relay's port 67) and gives the
    // first reply with its xid within wait_ms, if any.
    vector<Reply> exchange(const dhcp_message& m, int wait_ms = 6000, int port = CLIENT_PORT)
    {
        return send_all({m}, wait_ms, port);
    }
    // Sends every message at once and gives the replies to them that came
    // within wait_ms (the wait ends once each has one).
    vector<Reply> send_all(const vector<dhcp_message>& messages, int wait_ms = 8000, int port = CLIENT_PORT)
    {
        if (!client_)
            client_ = std::make_unique<kxt::Sandbox>(r_, false);
        string out = dir_.path() + "/replies";
        unlink(out.c_str());
        std::set<uint32_t> xids;
        for (const dhcp_message& m : messages)
            xids.insert(m.xid);
        client_->call(
            [&] {
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                int on = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
                setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 5);
                sockaddr_in me{};
                me.sin_family = AF_INET;
                me.sin_port = htons(static_cast<uint16_t>(port));
                if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0)
                    return 2;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(SERVER_PORT);
                to.sin_addr.s_addr = INADDR_BROADCAST;
                for (const dhcp_message& m : messages)
                    if (sendto(fd, &m, DHCP_MESSAGE_SENT, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
                        return 3;
                int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                size_t got = 0;
                long end = kxt::now_ms() + wait_ms;
                for (long left; got < messages.size() && (left = end - kxt::now_ms()) > 0;) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, static_cast<int>(left)) <= 0)
                        break;
                    dhcp_message reply{};
                    if (recv(fd, &reply, sizeof(reply), 0) <= 0 || !xids.count(reply.xid) || reply.op != 2)
                        continue;
                    if (write(file, &reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply)))
                        return 4;
                    ++got;
                }
                close(file);
                return 0;
            },
            wait_ms + 5000);
        vector<Reply> replies;
        string bytes = kxt::read_file(out);
        for (size_t at = 0; at + sizeof(dhcp_message) <= bytes.size(); at += sizeof(dhcp_message)) {
            Reply r;
            std::memcpy(&r.m, bytes.data() + at, sizeof(dhcp_message));
            replies.push_back(r);
        }
        return replies;
    }
    // One reply expected: the first (the wait ends early when it came).
    Reply one(const dhcp_message& m)
    {
        vector<Reply> replies = exchange(m, 6000);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies[0];
    }

    kxt::TempDir dir_;
    kxt::Topology topo_;
    string sw_, srv_, r_;
    string zlog_, pidfile_;
    std::unique_ptr<kxt::Sandbox> server_;
    std::unique_ptr<kxt::Sandbox> client_;
    size_t seen_ = 0;
    uint32_t xid_ = 0;
};

string lease_line(const char* host, uint8_t mac_last, const char* ip, const string& left)
{
    char line[256];
    std::snprintf(line, sizeof(line),
                  "LEASE state=5 host=%s chaddr=0200000000%02x00000000000000000000 ip=%s left=", host, mac_last, ip);
    return line + left + "\n";
}

// One exported lease with between `lease - 10` and `lease` seconds left.
testing::AssertionResult exported(const string& out, const char* host, uint8_t mac_last, const char* ip, uint32_t lease)
{
    for (uint32_t left = lease; left + 10 >= lease && left <= lease; --left) {
        if (out == lease_line(host, mac_last, ip, std::to_string(left)))
            return testing::AssertionSuccess();
        if (left == 0)
            break;
    }
    return testing::AssertionFailure() << out << " is not "
                                       << lease_line(host, mac_last, ip, "<=" + std::to_string(lease));
}

// ---- stock clients -------------------------------------------------------------

class StockClients : public Lan {
protected:
    // dhclient in ns with its files in the test's folder; the hook records
    // each event and sets the address (never touching /etc).
    pid_t start_dhclient(kxt::Sandbox& box, const string& leases_file = "")
    {
        hook_log_ = dir_.path() + "/hook.log";
        string hook = dir_.file("hook",
                                "#!/bin/sh\n"
                                "echo \"$reason $new_ip_address\" >> " +
                                    hook_log_ +
                                    "\n"
                                    "case $reason in\n"
                                    "BOUND|RENEW|REBIND|REBOOT) ip addr replace $new_ip_address/24 dev $interface ;;\n"
                                    "EXPIRE|FAIL|RELEASE|STOP) ip addr flush dev $interface ;;\n"
                                    "esac\n");
        chmod(hook.c_str(), 0755);
        dir_.file("dhclient.conf", "send host-name \"h1\";\nrequest subnet-mask, routers;\n");
        dir_.file("dhclient.leases", leases_file);
        dhclient_args_ = {"-cf", dir_.path() + "/dhclient.conf", "-lf", dir_.path() + "/dhclient.leases",
                          "-pf", dir_.path() + "/dhclient.pid",  "-sf", hook};
        vector<string> argv = {"dhclient", "-4", "-d", "-v"};
        argv.insert(argv.end(), dhclient_args_.begin(), dhclient_args_.end());
        argv.push_back("eth0");
        kxt::SpawnOptions o;
        o.stdout_path = o.stderr_path = dir_.path() + "/dhclient.out";
        return box.spawn(argv, o);
    }
    bool hook_saw(const string& line)
    {
        for (const string& l : split_lines(kxt::read_file(hook_log_)))
            if (l == line)
                return true;
        return false;
    }
    int hook_count(const string& line)
    {
        int n = 0;
        for (const string& l : split_lines(kxt::read_file(hook_log_)))
            n += l == line;
        return n;
    }
    // dhcpcd with hooks off and its state on private tmpfs mounts.
    pid_t start_dhcpcd(kxt::Sandbox& box, const string& name, const string& out)
    {
        string conf = dir_.file("dhcpcd-" + name + ".conf", "hostname " + name + "\nnoipv4ll\nnoipv6rs\nipv4only\n");
        kxt::SpawnOptions o;
        o.stdout_path = o.stderr_path = out;
        return box.spawn({"unshare", "-m", "sh", "-c",
                          "mount -t tmpfs none /run && mount -t tmpfs none /var/lib/dhcpcd && "
                          "exec dhcpcd -4 -B -d -t 40 -c /bin/true -f " +
                              conf + " eth0"},
                         o);
    }
    // The host pid of a process of the server's namespace, by its pid there.
    pid_t host_pid(pid_t ns_pid)
    {
        char own[64] = {}, other[64] = {};
        string init_ns = "/proc/" + std::to_string(server_->init_pid()) + "/ns/pid";
        if (readlink(init_ns.c_str(), own, sizeof(own) - 1) < 0)
            return -1;
        DIR* d = opendir("/proc");
        pid_t found = -1;
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            string base = string("/proc/") + e->d_name;
            std::memset(other, 0, sizeof(other));
            if (readlink((base + "/ns/pid").c_str(), other, sizeof(other) - 1) < 0 || strcmp(own, other))
                continue;
            for (const string& l : split_lines(kxt::read_file(base + "/status")))
                if (l.rfind("NSpid:", 0) == 0 && l.substr(l.find_last_of(" \t") + 1) == std::to_string(ns_pid))
                    found = std::atoi(e->d_name);
        }
        if (d)
            closedir(d);
        return found;
    }
    vector<string> open_fds(pid_t pid)
    {
        vector<string> out;
        string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.')
                continue;
            char target[256] = {};
            if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1) > 0) {
                string t = target;
                out.push_back(t.substr(0, t.find('['))); // kinds, not inode numbers
            }
        }
        if (d)
            closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    string hook_log_;
    vector<string> dhclient_args_;
};

TEST_F(StockClients, DhclientLeaseExportRenewRestartReleaseAndStop)
{
    start_server(config("min_lease 5\n", "10"));
    string h1 = host("h1", mac_text(0x11));
    kxt::Sandbox client(h1, false);
    start_dhclient(client);

    ASSERT_TRUE(kxt::wait_until([&] { return hook_saw("BOUND 198.18.1.100"); }, 20000))
        << kxt::read_file(dir_.path() + "/dhclient.out");
    EXPECT_EQ(texts_until("DHCPS:Send ACK to 198.18.1.100"),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:11", "DHCPS:Send OFFER with ip 198.18.1.100",
                              "DHCPS:Recv REQUEST from 02:00:00:00:00:11", "DHCPS:Send ACK to 198.18.1.100"}));

    // The export: the lease's 60 bytes, then an all-zero record.
    export_now();
    vector<uint8_t> seg = segment();
    ASSERT_EQ(seg.size(), static_cast<size_t>(IPC_SHM_SIZE));
    lease_record rec;
    std::memcpy(&rec, seg.data(), 60);
    EXPECT_EQ(rec.state, LEASE_ACKED);
    // State and seconds in the machine's order: big-endian on the device.
    const vector<uint8_t> state(seg.begin(), seg.begin() + 4);
    if constexpr (std::endian::native == std::endian::big)
        EXPECT_EQ(state, (vector<uint8_t>{0, 0, 0, 5}));
    else
        EXPECT_EQ(state, (vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_STREQ(rec.hostname, "h1");
    EXPECT_EQ(std::vector<uint8_t>(seg.begin() + 36, seg.begin() + 52),
              (std::vector<uint8_t>{2, 0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rec.yiaddr, inet_addr("198.18.1.100"));
    EXPECT_GE(rec.expires, 1u);
    EXPECT_LE(rec.expires, 10u);
    EXPECT_EQ(std::vector<uint8_t>(seg.begin() + 60, seg.begin() + 120), std::vector<uint8_t>(60, 0));

    // Renewal at half the lease: unicast REQUEST, ACK.
    ASSERT_TRUE(kxt::wait_until([&] { return hook_saw("RENEW 198.18.1.100"); }, 15000));
    EXPECT_EQ(texts_until("DHCPS:Send ACK to 198.18.1.100"),
              (vector<string>{"DHCPS:Recv REQUEST from 02:00:00:00:00:11", "DHCPS:Send ACK to 198.18.1.100"}));

    // SIGUSR2: a fresh start of the same command line, which leaks nothing.
    int before_pid = server_pid();
    pid_t before_host = host_pid(before_pid);
    vector<string> fds_before = open_fds(before_host);
    signal_server("USR2");
    ASSERT_TRUE(kxt::wait_until([&] { return server_pid() > 0 && server_pid() != before_pid; }, 5000));
    ASSERT_TRUE(kxt::wait_until(
        [&] {
            pid_t h = host_pid(server_pid());
            return h > 0 && open_fds(h).size() == fds_before.size();
        },
        3000));
    EXPECT_EQ(open_fds(host_pid(server_pid())), fds_before);

    // The new server knows no lease: the next renewal is refused.
    EXPECT_EQ(texts_until("DHCPS:Send NAK"),
              (vector<string>{"DHCPS:Recv REQUEST from 02:00:00:00:00:11", "DHCPS:Send NAK"}));
    // dhclient starts over and is served again.
    ASSERT_TRUE(kxt::wait_until([&] { return hook_count("BOUND 198.18.1.100") == 2; }, 20000))
        << kxt::read_file(hook_log_);
    texts_until("DHCPS:Send ACK to 198.18.1.100");

    // RELEASE frees the slot: nothing left to export.
    vector<string> release = {"dhclient", "-4", "-r", "-v"};
    release.insert(release.end(), dhclient_args_.begin(), dhclient_args_.end());
    release.push_back("eth0");
    kxt::RunOptions slow;
    slow.timeout_ms = 15000;
    EXPECT_EQ(client.run(release, slow).status, 0);
    EXPECT_EQ(texts_until("DHCPS:Recv RELEASE from 02:00:00:00:00:11", 5000),
              (vector<string>{"DHCPS:Recv RELEASE from 02:00:00:00:00:11"}));
    EXPECT_EQ(export_now(), "");

    // SIGTERM: status 0 and no pid file left.
    int last = server_pid();
    signal_server("TERM");
    ASSERT_TRUE(kxt::wait_until([&] { return access(pidfile_.c_str(), F_OK) != 0; }, 5000));
    ASSERT_TRUE(
        kxt::wait_until([&] { return server_->reaped().find(std::to_string(last) + " ") != string::npos; }, 3000));
    EXPECT_NE(("\n" + server_->reaped()).find("\n" + std::to_string(last) + " 0\n"), string::npos) << server_->reaped();
}

// A client that comes back with a lease the server never gave.
TEST_F(StockClients, DhclientRebootingWithAnUnknownLeaseIsRefused)
{
    start_server(config());
    string h1 = host("h1", mac_text(0x11));
    kxt::Sandbox client(h1, false);
    start_dhclient(client,
                   "lease {\n  interface \"eth0\";\n  fixed-address 198.18.1.200;\n"
                   "  option subnet-mask 255.255.255.0;\n  option dhcp-lease-time 3600;\n"
                   "  option dhcp-server-identifier 198.18.1.1;\n"
                   "  renew 4 2037/12/31 00:00:00;\n  rebind 4 2037/12/31 00:00:00;\n"
                   "  expire 4 2037/12/31 00:00:00;\n}\n");
    EXPECT_EQ(texts_until("DHCPS:Send NAK"),
              (vector<string>{"DHCPS:Recv REQUEST from 02:00:00:00:00:11",
                              "DHCPS:REQUEST ip " + hex32("198.18.1.200") + " is not in the address pool",
                              "DHCPS:Send NAK"}));
    // Then it starts over and is served from the pool.
    ASSERT_TRUE(kxt::wait_until([&] { return hook_saw("BOUND 198.18.1.100"); }, 20000))
        << kxt::read_file(dir_.path() + "/dhclient.out");
}

// dhcpcd with a static lease: its address, a lease that never ends, and
// the export on the auto_time timer alone.
TEST_F(StockClients, DhcpcdGetsItsStaticLeaseExportedOnTheTimer)
{
    start_server(config("auto_time 1\n"));
    string h2 = host("h2", mac_text(0x51));
    kxt::Sandbox client(h2, false);
    string out = dir_.path() + "/dhcpcd.out";
    start_dhcpcd(client, "h2", out);
    EXPECT_EQ(texts_until("DHCPS:Send ACK to 198.18.1.50", 30000),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:51", "DHCPS:Send OFFER with ip 198.18.1.50",
                              "DHCPS:Recv REQUEST from 02:00:00:00:00:51", "DHCPS:Send ACK to 198.18.1.50"}))
        << kxt::read_file(out);
    string expected = lease_line("h2", 0x51, "198.18.1.50", "4294967295");
    EXPECT_TRUE(kxt::wait_until(
        [&] {
            return server_->run({KX_CTLD, "leases"}).out == expected;
        },
        5000))
        << server_->run({KX_CTLD, "leases"}).out;
    // And at once on SIGUSR1, the all-zero record behind it.
    EXPECT_EQ(export_now(), expected);
    vector<uint8_t> seg = segment();
    ASSERT_EQ(seg.size(), static_cast<size_t>(IPC_SHM_SIZE));
    EXPECT_EQ(vector<uint8_t>(seg.begin() + 60, seg.begin() + 120), vector<uint8_t>(60, 0));
    EXPECT_TRUE(kxt::wait_until(
        [&] {
            return topo_.exec(h2, {"ip", "-o", "-4", "addr", "show", "eth0"}).out.find("198.18.1.50/24") !=
                string::npos;
        },
        20000))
        << kxt::read_file(out);
}

// dhcpcd probes its address (sender 0.0.0.0); a host that answers makes it
// decline, and the server holds the address back and offers the next.
TEST_F(StockClients, DhcpcdDeclineHoldsTheAddressBack)
{
    start_server(config());
    string h2 = host("h2", mac_text(0x12));
    string sq = host("sq", "02:00:00:00:00:77");
    kxt::Sandbox squatter(sq, false);
    StopFile stop(dir_);
    // Answers only probes from 0.0.0.0 for .100: the server's own probe
    // (sender 198.18.1.1) goes unanswered, so it offers .100.
    const kxt::Ready listening{dir_.path() + "/listening"};
    squatter.start([&stop, listening] {
        int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ARP);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0)
            return 1;
        listening.ready();
        const uint8_t me[6] = {2, 0, 0, 0, 0, 0x77};
        uint32_t target = inet_addr("198.18.1.100");
        long end = kxt::now_ms() + 60000;
        while (kxt::now_ms() < end && !stop.raised()) {
            uint8_t f[64] = {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0 || recv(fd, f, sizeof(f), 0) < 42)
                continue;
            uint32_t sender, probed;
            std::memcpy(&sender, f + 28, 4);
            std::memcpy(&probed, f + 38, 4);
            if (f[21] != 1 || sender != 0 || probed != target)
                continue;
            uint8_t r[60] = {};
            std::memcpy(r, f + 6, 6);
            std::memcpy(r + 6, me, 6);
            r[12] = 0x08, r[13] = 0x06, r[15] = 1, r[16] = 0x08, r[18] = 6, r[19] = 4, r[21] = 2;
            std::memcpy(r + 22, me, 6);
            std::memcpy(r + 28, &target, 4);
            std::memcpy(r + 32, f + 22, 6);
            send(fd, r, sizeof(r), 0);
        }
        return 0;
    });
    ASSERT_TRUE(listening.wait());
    kxt::Sandbox client(h2, false);
    string out = dir_.path() + "/dhcpcd.out";
    start_dhcpcd(client, "h2", out);

    vector<string> got = texts_until("DHCPS:Recv DECLINE from 02:00:00:00:00:12", 30000);
    EXPECT_EQ(got,
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:12", "DHCPS:Send OFFER with ip 198.18.1.100",
                              "DHCPS:Recv REQUEST from 02:00:00:00:00:12", "DHCPS:Send ACK to 198.18.1.100",
                              "DHCPS:Recv DECLINE from 02:00:00:00:00:12"}))
        << kxt::read_file(out);
    // Next time round it is given .101: .100 stays held back.
    vector<string> again = texts_until("DHCPS:Send ACK to 198.18.1.101", 40000);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(again.back(), "DHCPS:Send ACK to 198.18.1.101") << kxt::read_file(out);
    for (const string& t : again)
        EXPECT_EQ(t.find("198.18.1.100"), string::npos) << t;
}

// Our own client against our server, each with its own control daemon.
TEST_F(StockClients, OvrincIsServedAndReleases)
{
    start_server(config("option csrouter 24,198,19,5,198,18,1,1\n"));
    string h3 = host("h3", mac_text(0x13));
    kxt::Sandbox client(h3);
    string records = dir_.path() + "/ctld-h3.log";
    client.spawn({KX_CTLD, "serve", "--log", records, "--apply", "eth0"});
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(records).find("READY") != string::npos; }, 5000));
    kxt::SpawnOptions o;
    o.stdout_path = o.stderr_path = dir_.path() + "/ovrinc.out";
    o.env = {"ZEMBRA_LOG=" + dir_.path() + "/ovrinc-zembra.log"};
    client.spawn({kxt::link("ovrinc"), "-i", "eth0", "-H", "kxh"}, o);

    // A loaded machine can make the client ask again before the probed
    // offer arrives; a repeated exchange is the same exchange.
    vector<string> seen;
    for (const string& t : texts_until("DHCPS:Send ACK to 198.18.1.100"))
        if (std::find(seen.begin(), seen.end(), t) == seen.end())
            seen.push_back(t);
    EXPECT_EQ(seen,
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:13", "DHCPS:Send OFFER with ip 198.18.1.100",
                              "DHCPS:Recv REQUEST from 02:00:00:00:00:13", "DHCPS:Send ACK to 198.18.1.100"}));
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(records).find("APPLIED seq=2") != string::npos; }, 10000))
        << kxt::read_file(records);
    EXPECT_NE(kxt::read_file(records).find("event=0 ip=198.18.1.100 mask=255.255.255.0 router=198.18.1.1 "
                                           "dns1=198.18.1.1 dns2=198.18.1.2 routes=1 ok"),
              string::npos)
        << kxt::read_file(records);
    EXPECT_TRUE(exported(export_now(), "kxh", 0x13, "198.18.1.100", 30));

    // The control daemon's release command: RELEASE, and the slot is free.
    EXPECT_EQ(client.run({KX_CTLD, "send", "2", "--wait-taken", "3000"}).status, 0);
    EXPECT_EQ(texts_until("DHCPS:Recv RELEASE from 02:00:00:00:00:13", 5000),
              (vector<string>{"DHCPS:Recv RELEASE from 02:00:00:00:00:13"}));
    EXPECT_EQ(export_now(), "");
}

// ---- the scripted client ---------------------------------------------------------

using Scripted = Lan;

TEST_F(Scripted, DiscoverAndSelectingRequest)
{
    start_server(config());
    // Asking for 20 s (between min_lease and the lease) is granted.
    dhcp_message d = message(DHCPDISCOVER, 0x21);
    add(d, DHCP_LEASE_TIME, {0, 0, 0, 20});
    add(d, DHCP_HOST_NAME, {'s', '1'});
    Reply offer = one(d);
    EXPECT_EQ(offer.type(), DHCPOFFER);
    EXPECT_EQ(offer.m.yiaddr, inet_addr("198.18.1.100"));
    EXPECT_EQ(offer.u32(DHCP_SERVER_ID), inet_addr("198.18.1.1"));
    EXPECT_EQ(offer.lease(), 20u);
    EXPECT_EQ(offer.u32(DHCP_SUBNET), inet_addr("255.255.255.0"));
    EXPECT_EQ(ntohs(offer.m.flags), BROADCAST_FLAG);
    EXPECT_EQ(offer.m.chaddr[5], 0x21);
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:21", "DHCPS:Send OFFER with ip 198.18.1.100"}));

    // Selecting: our server id and the offered address.
    dhcp_message q = message(DHCPREQUEST, 0x21);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.100");
    add_ip(q, DHCP_SERVER_ID, "198.18.1.1");
    add(q, DHCP_HOST_NAME, {'s', '1'});
    Reply ack = one(q);
    EXPECT_EQ(ack.type(), DHCPACK);
    EXPECT_EQ(ack.m.yiaddr, inet_addr("198.18.1.100"));
    EXPECT_EQ(ack.lease(), 30u);
    EXPECT_TRUE(exported(export_now(), "s1", 0x21, "198.18.1.100", 30));

    // Discovering again: the same address for the seconds left, and the
    // slot is an offer again (so not exported).
    Reply again = one(message(DHCPDISCOVER, 0x21));
    EXPECT_EQ(again.m.yiaddr, inet_addr("198.18.1.100"));
    EXPECT_LE(again.lease(), 30u);
    EXPECT_GE(again.lease(), 20u);
    EXPECT_EQ(export_now(), "");
    new_texts();

    // Below min_lease the configured lease is given instead.
    dhcp_message d2 = message(DHCPDISCOVER, 0x22);
    add(d2, DHCP_LEASE_TIME, {0, 0, 0, 5});
    Reply offer2 = one(d2);
    EXPECT_EQ(offer2.m.yiaddr, inet_addr("198.18.1.101"));
    EXPECT_EQ(offer2.lease(), 30u);
    // No host name: logged, and kept as "Unknown".
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:22", "DHCPS:lease host name not found",
                              "DHCPS:Send OFFER with ip 198.18.1.101"}));
}

// Every branch of the REQUEST check that needs no stock client.
TEST_F(Scripted, RequestRules)
{
    start_server(config());
    // A lease for client 0x31: .100.
    dhcp_message d = message(DHCPDISCOVER, 0x31);
    ASSERT_EQ(one(d).m.yiaddr, inet_addr("198.18.1.100"));
    new_texts();

    struct Case {
        const char* what;
        uint8_t mac;
        const char* requested; // option 50, or null
        const char* server_id; // option 54, or null
        const char* ciaddr;    // or null
        int reply;             // message type, or 0 for none
        vector<string> texts;  // after the "Recv REQUEST" line
    };
    const string hex100 = hex32("198.18.1.100"), hex200 = hex32("198.18.1.200"), hex50 = hex32("198.18.1.50");
    const vector<Case> cases = {
        {"lease, other server id",
         0x31,
         "198.18.1.100",
         "198.18.1.9",
         nullptr,
         DHCPNAK,
         {"DHCPS:Wrong Server id or request an invalid ip", "DHCPS:Send NAK"}},
        {"lease, no server id, other address",
         0x31,
         "198.18.1.105",
         nullptr,
         nullptr,
         DHCPNAK,
         {"DHCPS:Server id not found and request an invalid ip", "DHCPS:Send NAK"}},
        {"lease, neither, other ciaddr",
         0x31,
         nullptr,
         nullptr,
         "198.18.1.254",
         DHCPNAK,
         {"DHCPS:Server id and requested ip not found", "DHCPS:" + hex100 + " " + hex32("198.18.1.254"),
          "DHCPS:Send NAK"}},
        {"lease, no server id, its address",
         0x31,
         "198.18.1.100",
         nullptr,
         nullptr,
         DHCPACK,
         {"DHCPS:Send ACK to 198.18.1.100"}},
        {"no lease, another server", 0x32, "198.18.1.105", "198.18.1.9", nullptr, 0, {}},
        {"no lease, neither", 0x32, nullptr, nullptr, nullptr, DHCPNAK, {"DHCPS:Send NAK"}},
        {"no lease, held by another",
         0x32,
         "198.18.1.100",
         nullptr,
         nullptr,
         DHCPNAK,
         {"DHCPS:REQUEST ip " + hex100 + " already reserved by 02:00:00:00:00:31", "DHCPS:Send NAK"}},
        {"no lease, outside the pool",
         0x32,
         "198.18.1.200",
         nullptr,
         nullptr,
         DHCPNAK,
         {"DHCPS:REQUEST ip " + hex200 + " is not in the address pool", "DHCPS:Send NAK"}},
        {"no lease, another's static address",
         0x32,
         "198.18.1.50",
         nullptr,
         nullptr,
         DHCPNAK,
         {"DHCPS:REQUEST ip " + hex50 + " is reserved as a static ip", "DHCPS:Send NAK"}},
        {"no lease, the server's own address",
         0x32,
         "198.18.1.1",
         nullptr,
         nullptr,
         DHCPNAK,
         {"DHCPS:REQUEST ip " + hex32("198.18.1.1") + " is not in the address pool", "DHCPS:Send NAK"}},
        {"static client, no server id",
         0x51,
         "198.18.1.50",
         nullptr,
         nullptr,
         DHCPACK,
         {"DHCPS:Send ACK to 198.18.1.50"}},
        {"no lease, a free pool address",
         0x32,
         "198.18.1.106",
         nullptr,
         nullptr,
         DHCPACK,
         {"DHCPS:Send ACK to 198.18.1.106"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dhcp_message q = message(DHCPREQUEST, c.mac);
        if (c.requested)
            add_ip(q, DHCP_REQUESTED_IP, c.requested);
        if (c.server_id)
            add_ip(q, DHCP_SERVER_ID, c.server_id);
        if (c.ciaddr)
            q.ciaddr = inet_addr(c.ciaddr);
        vector<Reply> replies = exchange(q, c.reply ? 6000 : 1500);
        if (c.reply) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].type(), c.reply);
        } else {
            EXPECT_TRUE(replies.empty());
        }
        vector<string> texts = {"DHCPS:Recv REQUEST from " + mac_text(c.mac)};
        texts.insert(texts.end(), c.texts.begin(), c.texts.end());
        EXPECT_EQ(new_texts(), texts);
    }
}

// Refusals that need no probe are made before any: no ARP request leaves
// the server for an address it would refuse anyway.
TEST_F(Scripted, RefusedAddressesAreNotProbed)
{
    start_server(config());
    kxt::Sandbox sniff(r_, false);
    string seen = dir_.path() + "/arp";
    StopFile stop(dir_);
    const kxt::Ready listening{dir_.path() + "/listening"};
    pid_t sniffer = sniff.start([seen, &stop, listening] {
        int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
        int file = open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || file < 0)
            return 1;
        listening.ready();
        long end = kxt::now_ms() + 20000;
        while (kxt::now_ms() < end && !stop.raised()) {
            uint8_t f[64];
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0 && recv(fd, f, sizeof(f), 0) >= 42 && f[21] == 1) {
                char line[32];
                int n = std::snprintf(line, sizeof(line), "%u.%u.%u.%u\n", f[38], f[39], f[40], f[41]);
                if (write(file, line, n) != n)
                    return 1;
            }
        }
        return 0;
    });
    ASSERT_TRUE(listening.wait());
    // A free address in the pool is probed before it is granted: the probes
    // before and after the refusals show that the sniffer saw them all.
    auto granted = [&](const char* addr, uint8_t mac) {
        dhcp_message q = message(DHCPREQUEST, mac);
        add_ip(q, DHCP_REQUESTED_IP, addr);
        EXPECT_EQ(one(q).type(), DHCPACK) << addr;
    };
    granted("198.18.1.107", 0x41);
    for (const char* addr : {"198.18.1.200", "198.18.1.50", "198.18.1.1"}) {
        dhcp_message q = message(DHCPREQUEST, 0x42);
        add_ip(q, DHCP_REQUESTED_IP, addr);
        vector<Reply> replies = exchange(q);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type(), DHCPNAK);
    }
    granted("198.18.1.108", 0x43);
    kxt::write_file(stop.path, "");
    EXPECT_EQ(sniff.wait(sniffer), 0);
    // Every address asked about in ARP but r's own and the server's.
    vector<string> probed;
    for (const string& a : split_lines(kxt::read_file(seen)))
        if (a.rfind("198.18.1.", 0) == 0 && a != "198.18.1.254" && a != "198.18.1.1")
            probed.push_back(a);
    EXPECT_EQ(probed, (vector<string>{"198.18.1.107", "198.18.1.108"}));
}

TEST_F(Scripted, AddressInUseOnTheLanIsSkipped)
{
    start_server(config());
    string sq = host("sq", "02:00:00:00:00:77");
    topo_.addr(sq, "eth0", "198.18.1.100/24");
    topo_.addr(sq, "eth0", "198.18.1.50/24");
    Reply offer = one(message(DHCPDISCOVER, 0x23));
    EXPECT_EQ(offer.m.yiaddr, inet_addr("198.18.1.101"));
    // Held back: a client asking for it outright is refused.
    dhcp_message q = message(DHCPREQUEST, 0x24);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.100");
    EXPECT_EQ(one(q).type(), DHCPNAK);
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:23", "DHCPS:lease host name not found",
                              "DHCPS:Send OFFER with ip 198.18.1.101", "DHCPS:Recv REQUEST from 02:00:00:00:00:24",
                              "DHCPS:REQUEST ip " + hex32("198.18.1.100") + " already reserved by 00:00:00:00:00:00",
                              "DHCPS:Send NAK"}));

    // A static lease whose address someone else holds: a pool address with
    // the configured lease instead.
    Reply fallback = one(message(DHCPDISCOVER, 0x51));
    EXPECT_EQ(fallback.m.yiaddr, inet_addr("198.18.1.102"));
    EXPECT_EQ(fallback.lease(), 30u);
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:51", "DHCPS:lease host name not found",
                              "DHCPS:Send OFFER with ip 198.18.1.102"}));
}

// Clients that come up together, one of the pool's addresses held by a host
// on the LAN: each is offered an address of its own, the one in use held
// back, and each gets its ACK.
TEST_F(Scripted, ClientsAtOnceGetAddressesOfTheirOwn)
{
    start_server(config());
    string sq = host("sq", "02:00:00:00:00:77");
    topo_.addr(sq, "eth0", "198.18.1.100/24");
    vector<dhcp_message> discovers;
    for (uint8_t c = 0x61; c < 0x69; ++c)
        discovers.push_back(message(DHCPDISCOVER, c));
    vector<Reply> offers = send_all(discovers);
    ASSERT_EQ(offers.size(), discovers.size());
    std::set<uint8_t> clients;
    std::set<uint32_t> addresses;
    vector<dhcp_message> requests;
    for (Reply& o : offers) {
        EXPECT_EQ(o.type(), DHCPOFFER);
        clients.insert(o.m.chaddr[5]);
        addresses.insert(o.m.yiaddr);
        EXPECT_NE(o.m.yiaddr, inet_addr("198.18.1.100"));
        dhcp_message q = message(DHCPREQUEST, o.m.chaddr[5]);
        q.xid = o.m.xid;
        add_ip(q, DHCP_REQUESTED_IP, text_of(o.m.yiaddr).c_str());
        add_ip(q, DHCP_SERVER_ID, "198.18.1.1");
        requests.push_back(q);
    }
    EXPECT_EQ(clients.size(), discovers.size());
    EXPECT_EQ(addresses.size(), discovers.size()) << "an address offered twice";
    vector<Reply> acks = send_all(requests);
    ASSERT_EQ(acks.size(), requests.size());
    for (Reply& a : acks) {
        EXPECT_EQ(a.type(), DHCPACK);
        EXPECT_TRUE(addresses.count(a.m.yiaddr));
    }
    // Each client's own texts, in the order of its exchange.
    vector<string> texts = new_texts();
    auto at = [&](const string& text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
    for (Reply& o : offers) {
        string mac = mac_text(o.m.chaddr[5]), addr = text_of(o.m.yiaddr);
        SCOPED_TRACE(mac);
        vector<long> steps = {at("DHCPS:Recv DISCOVER from " + mac), at("DHCPS:Send OFFER with ip " + addr),
                              at("DHCPS:Recv REQUEST from " + mac), at("DHCPS:Send ACK to " + addr)};
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()) && steps.back() < static_cast<long>(texts.size()))
            << ::testing::PrintToString(texts);
    }
}

// A pool that holds the server's own address: never offered; and once the
// pool is used up, the OFFER is abandoned.
TEST_F(Scripted, PoolExhaustionAndTheOwnAddress)
{
    start_server(config("start 198.18.1.1\nend 198.18.1.2\n"));
    EXPECT_EQ(one(message(DHCPDISCOVER, 0x25)).m.yiaddr, inet_addr("198.18.1.2"));
    EXPECT_TRUE(exchange(message(DHCPDISCOVER, 0x26), 1500).empty());
    // Asked for outright, the own address is refused as taken.
    dhcp_message q = message(DHCPREQUEST, 0x26);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.1");
    EXPECT_EQ(one(q).type(), DHCPNAK);
    EXPECT_EQ(
        new_texts(),
        (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:25", "DHCPS:lease host name not found",
                        "DHCPS:Send OFFER with ip 198.18.1.2", "DHCPS:Recv DISCOVER from 02:00:00:00:00:26",
                        "DHCPS:no ip addresses to give, OFFER abandoned", "DHCPS:Recv REQUEST from 02:00:00:00:00:26",
                        "DHCPS:REQUEST ip " + hex32("198.18.1.1") + " already reserved by someone", "DHCPS:Send NAK"}));
}

// A static lease for the server's own address is refused at start-up with
// its line; that client is served from the pool like any other, and the
// address itself is never offered or acknowledged.
TEST_F(Scripted, AStaticLeaseOfTheServersOwnAddressIsRefused)
{
    start_server(config("static_lease 02:00:00:00:00:61 198.18.1.1\n"));
    EXPECT_NE(kxt::read_file(dir_.path() + "/ovrind.out")
                  .find("error, Failure parsing line 15 of " + dir_.path() + "/ovrind.conf\n"),
              string::npos)
        << kxt::read_file(dir_.path() + "/ovrind.out");
    Reply offer = one(message(DHCPDISCOVER, 0x61));
    EXPECT_EQ(offer.m.yiaddr, inet_addr("198.18.1.100"));
    EXPECT_EQ(offer.lease(), 30u);
    dhcp_message q = message(DHCPREQUEST, 0x61);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.1");
    EXPECT_EQ(one(q).type(), DHCPNAK);
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv DISCOVER from 02:00:00:00:00:61", "DHCPS:lease host name not found",
                              "DHCPS:Send OFFER with ip 198.18.1.100", "DHCPS:Recv REQUEST from 02:00:00:00:00:61",
                              "DHCPS:Server id not found and request an invalid ip", "DHCPS:Send NAK"}));
}

// With every slot live no ACK goes out: the client would hold an address
// the server has no record of.
TEST_F(Scripted, AFullTableSendsNoAck)
{
    start_server(config("max_leases 1\n"));
    dhcp_message q = message(DHCPREQUEST, 0x27);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.104");
    ASSERT_EQ(one(q).type(), DHCPACK);
    EXPECT_TRUE(exchange(message(DHCPDISCOVER, 0x28), 1500).empty());
    dhcp_message q2 = message(DHCPREQUEST, 0x28);
    add_ip(q2, DHCP_REQUESTED_IP, "198.18.1.105");
    EXPECT_TRUE(exchange(q2, 2500).empty());
    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv REQUEST from 02:00:00:00:00:27", "DHCPS:Send ACK to 198.18.1.104",
                              "DHCPS:Recv DISCOVER from 02:00:00:00:00:28", "DHCPS:lease host name not found",
                              "DHCPS:lease pool is full, OFFER abandoned", "DHCPS:Recv REQUEST from 02:00:00:00:00:28",
                              "DHCPS:lease pool is full, ACK abandoned"}));
    EXPECT_TRUE(exported(export_now(), "Unknown", 0x27, "198.18.1.104", 30));
}

TEST_F(Scripted, InformRelayBlankChaddrAndOtherTypes)
{
    start_server(config("sname " + string(63, 'n') + "\nboot_file /boot/kx.bin\nsiaddr 198.18.1.9\n"));
    // INFORM from r itself: the options without a lease time, unicast to ciaddr.
    dhcp_message inform = message(DHCPINFORM, 0xfe, false);
    inform.ciaddr = inet_addr("198.18.1.254");
    Reply ack = one(inform);
    EXPECT_EQ(ack.type(), DHCPACK);
    EXPECT_EQ(ack.m.yiaddr, 0u);
    EXPECT_FALSE(ack.has(DHCP_LEASE_TIME));
    EXPECT_EQ(ack.u32(DHCP_ROUTER), inet_addr("198.18.1.1"));
    EXPECT_EQ(ack.m.siaddr, inet_addr("198.18.1.9"));
    EXPECT_EQ(string(reinterpret_cast<char*>(ack.m.sname)), string(63, 'n'));
    EXPECT_EQ(string(reinterpret_cast<char*>(ack.m.file)), "/boot/kx.bin");

    // "MSFT 98" asks for broadcast replies without the flag.
    dhcp_message msft = message(DHCPDISCOVER, 0x29, false);
    add(msft, 60, {'M', 'S', 'F', 'T', ' ', '9', '8'});
    Reply offer = one(msft);
    EXPECT_EQ(ntohs(offer.m.flags), BROADCAST_FLAG);

    // A relay is answered on its own port 67, whatever the flags say.
    dhcp_message relayed = message(DHCPDISCOVER, 0x2a);
    relayed.giaddr = inet_addr("198.18.1.254");
    relayed.hops = 1;
    Reply via_relay = exchange(relayed, 6000, SERVER_PORT).at(0);
    EXPECT_EQ(via_relay.type(), DHCPOFFER);
    EXPECT_EQ(via_relay.m.giaddr, inet_addr("198.18.1.254"));

    // A blank chaddr names no client: no reply, no log, no slot.
    dhcp_message blank = message(DHCPDISCOVER, 0);
    std::memset(blank.chaddr, 0, sizeof(blank.chaddr));
    EXPECT_TRUE(exchange(blank, 2500).empty());
    dhcp_message blank_request = message(DHCPREQUEST, 0);
    std::memset(blank_request.chaddr, 0, sizeof(blank_request.chaddr));
    EXPECT_TRUE(exchange(blank_request, 1000).empty());
    // An OFFER from some other server is not for us.
    EXPECT_TRUE(exchange(message(DHCPOFFER, 0x2b), 1000).empty());

    EXPECT_EQ(new_texts(),
              (vector<string>{"DHCPS:Recv INFORM from 02:00:00:00:00:FE", "DHCPS:Recv DISCOVER from 02:00:00:00:00:29",
                              "DHCPS:lease host name not found", "DHCPS:Send OFFER with ip 198.18.1.100",
                              "DHCPS:Recv DISCOVER from 02:00:00:00:00:2A", "DHCPS:lease host name not found",
                              "DHCPS:Send OFFER with ip 198.18.1.101"}));
}

// DECLINE holds the address back without a client; RELEASE frees it.
TEST_F(Scripted, DeclineAndRelease)
{
    start_server(config());
    dhcp_message q = message(DHCPREQUEST, 0x2c);
    add_ip(q, DHCP_REQUESTED_IP, "198.18.1.103");
    add(q, DHCP_HOST_NAME, {'d'});
    ASSERT_EQ(one(q).type(), DHCPACK);
    EXPECT_TRUE(exported(export_now(), "d", 0x2c, "198.18.1.103", 30));

    dhcp_message decline = message(DHCPDECLINE, 0x2c);
    add_ip(decline, DHCP_REQUESTED_IP, "198.18.1.103");
    EXPECT_TRUE(exchange(decline, 1000).empty());
    EXPECT_EQ(export_now(), "");
    dhcp_message again = message(DHCPREQUEST, 0x2d);
    add_ip(again, DHCP_REQUESTED_IP, "198.18.1.103");
    EXPECT_EQ(one(again).type(), DHCPNAK);

    dhcp_message q2 = message(DHCPREQUEST, 0x2e);
    add_ip(q2, DHCP_REQUESTED_IP, "198.18.1.104");
    add(q2, DHCP_HOST_NAME, {'e'});
    ASSERT_EQ(one(q2).type(), DHCPACK);
    EXPECT_TRUE(exchange(message(DHCPRELEASE, 0x2e), 1000).empty());
    EXPECT_EQ(export_now(), "");
    // Free at once: another client may have it.
    dhcp_message q3 = message(DHCPREQUEST, 0x2f);
    add_ip(q3, DHCP_REQUESTED_IP, "198.18.1.104");
    EXPECT_EQ(one(q3).type(), DHCPACK);
}

TEST_F(Lan, StartUpFailures)
{
    // No segment: status -1; an interface that is not there: status 1.
    string conf = dir_.file("ovrind.conf", config());
    kxt::Sandbox box(srv_);
    kxt::Result r = box.run({kxt::link("ovrind"), conf});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "shmget: No such file or directory\n");

    string ready = dir_.path() + "/ctld.log";
    box.spawn({KX_CTLD, "serve", "--log", ready});
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::read_file(ready).find("READY") != string::npos; }, 5000));
    const string pid = "pidfile " + pidfile_ + "\n";
    string wrong = dir_.file("wrong.conf", "interface nosuch0\n" + pid);
    r = box.run({kxt::link("ovrind"), wrong});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "info, ovrind (v0.9.9-pre) started\n"
              "error, max_leases value (254) not sane, setting to 100 instead\n"
              "error, SIOCGIFADDR failed, is the interface up and configured?: No such device\n");

    // An interface name too long to use ends start-up, though an eth0 is
    // there to fall back on.
    topo_.veth(srv_, "eth0", srv_, "eth0-peer");
    topo_.addr(srv_, "eth0", "10.9.9.1/24");
    string too_long = dir_.file("long.conf", "interface " + string(16, 'l') + "\n" + pid);
    r = box.run({kxt::link("ovrind"), too_long});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error, Failure parsing line 1 of " + too_long + "\n");

    // 273 slots do not fit the segment with its end record.
    string big = dir_.file("big.conf", "interface lan0\nstart 10.0.0.1\nend 10.0.2.1\nmax_leases 273\n" + pid);
    r = box.run({kxt::link("ovrind"), big});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "info, ovrind (v0.9.9-pre) started\ntwo many clients\n");
    // A pool given upside down is turned round: 41 addresses.
    string reversed = dir_.file("reversed.conf", "interface nosuch0\nstart 10.0.0.50\nend 10.0.0.10\n" + pid);
    r = box.run({kxt::link("ovrind"), reversed});
    EXPECT_EQ(split_lines(r.out).at(1), "error, max_leases value (254) not sane, setting to 41 instead");
    string fits = dir_.file("fits.conf", "interface nosuch0\nstart 10.0.0.1\nend 10.0.2.1\nmax_leases 272\n" + pid);
    EXPECT_EQ(box.run({kxt::link("ovrind"), fits}).status, 1); // past the segment, to the interface
}

} // namespace
