// tftp: transfers against tftpd-hpa in a namespace of the test's own, every
// fault of the protocol through a scripted server on loopback, and the
// retry schedule with a short reply wait.
#include "applets.h"
#include "diag.h"
#include "iproute.h"
#include "kx.h"
#include "packets.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- packets ----------------------------------------------------------------

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A DATA packet, opcode 3. Fewer than 512 bytes, even none, mark the last block of a transfer.
std::string data(uint16_t block, const std::string& bytes) { return be16(3) + be16(block) + bytes; }
// An ACK packet, opcode 4. Block 0 is the answer to a write request, before any data has been
// sent.
std::string ack(uint16_t block) { return be16(4) + be16(block); }
// An ERROR packet, opcode 5. With nul false the text lacks its closing zero byte, so that the
// packet's length is all that ends it.
std::string error(uint16_t code, const std::string& text, bool nul = true)
{
    return be16(5) + be16(code) + text + (nul ? std::string(1, '\0') : "");
}
// Opcode 1 asks to read and 2 to write. The zero bytes are added as single characters, because a
// zero inside a string literal would end the text there.
std::string request(uint16_t opcode, const std::string& name) { return be16(opcode) + name + '\0' + "octet" + '\0'; }

uint16_t opcode_of(const kxt::Datagram& d)
{
    // A packet too short to hold an opcode counts as 0, which matches none of the opcodes the
    // tests ask for.
    return d.bytes.size() >= 2 ? get_be16(reinterpret_cast<const uint8_t*>(d.bytes.data())) : 0;
}

// Test content whose blocks differ from one another. The term i * 7 alone repeats every 256 bytes,
// so all 512-byte blocks would be equal and a lost or repeated one could go unseen. Adding i / 251
// shifts them: byte 0 is 0, while byte 512 is 3584 + 2, which keeps 2 as its low byte.
std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// ---- against tftpd-hpa ---------------------------------------------------------

class TftpdHpa : public nett::PairTest {
protected:
    void SetUp() override
    {
        nett::PairTest::SetUp();
        // The base class may have skipped the test, and its return does not end this function; the
        // namespaces must not be used in that case.
        if (IsSkipped())
            return;
        std::string tftpd = kxt::peer_program("usr/sbin/in.tftpd");
        if (tftpd.empty())
            GTEST_SKIP() << "tftpd-hpa is not unpacked (scripts/deps.sh)";
        server = std::make_unique<kxt::Sandbox>(b, false);
        // -c: puts may create files; -u root: the package's user was never made.
        server->spawn({tftpd, "-L", "-4", "-c", "-p", "-u", "root", "-s", root.path(), "-a", "192.0.2.2:69"});
        // The server binds its port some time after it is started, and a request sent earlier
        // would find nobody there. The blank after 69 in the search keeps longer port numbers such
        // as 6900 from matching. The wait gives up after ten seconds.
        bool up = kxt::wait_until(
            [&] {
                return t.exec(b, {"ss", "-Hlun"}).out.find("192.0.2.2:69 ") != std::string::npos;
            },
            10000);
        ASSERT_TRUE(up) << "tftpd-hpa did not bind 192.0.2.2:69";
    }
    // Runs the client inside local, so plain file names on its command line refer to that
    // directory. The caller's options are kept, such as the input for a put from standard input,
    // but the directory and the time limit of two minutes are set here for all.
    kxt::Result tftp(const std::vector<std::string>& args, const kxt::RunOptions& o = {})
    {
        kxt::RunOptions options = o;
        options.cwd = local.path();
        options.timeout_ms = 120000;
        return t.run(a, "tftp", args, options);
    }

    // root is the directory the server offers and local is where the client works.
    kxt::TempDir root, local;
    // Declared after the directories and therefore destroyed before them.
    std::unique_ptr<kxt::Sandbox> server;
};

TEST_F(TftpdHpa, GetAndPutByteForByteAroundTheBlockBoundary)
{
    // Sizes on either side of a full block. A file of 512 bytes needs a second, empty block to
    // mark its end, and 1024 needs a third; 0 bytes is a single empty block, and 1500 splits into
    // 512, 512 and 476.
    for (size_t size : {0, 1, 511, 512, 513, 1024, 1500}) {
        SCOPED_TRACE(size);
        std::string content = pattern(size);
        std::string name = "f" + std::to_string(size);
        kxt::write_file(root.path() + "/" + name, content);
        kxt::Result got = tftp({"-g", "-r", name, "-l", "got", "192.0.2.2"});
        // A transfer that works says nothing on either stream.
        EXPECT_EQ(got.out + got.err, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(kxt::read_file(local.path() + "/got"), content);

        kxt::write_file(local.path() + "/" + name, content);
        // Goes up under another name, so the comparison cannot be met by the file already placed
        // in root for the get.
        kxt::Result put = tftp({"-p", "-l", name, "-r", "up" + name, "192.0.2.2"});
        EXPECT_EQ(put.out + put.err, "");
        EXPECT_EQ(put.status, 0);
        EXPECT_EQ(kxt::read_file(root.path() + "/up" + name), content);
    }
    // Standard input and output, the port by number and by service name.
    std::string content = pattern(700);
    kxt::write_file(root.path() + "/s", content);
    kxt::Result out = tftp({"-g", "-r", "s", "-l", "-", "192.0.2.2", "69"});
    EXPECT_EQ(out.out, content);
    EXPECT_EQ(out.status, 0);
    kxt::RunOptions in;
    in.input = content;
    // The port is given here by its service name, and the content comes through standard input.
    kxt::Result put = tftp({"-p", "-l", "-", "-r", "from-stdin", "192.0.2.2", "tftp"}, in);
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(kxt::read_file(root.path() + "/from-stdin"), content);
    // Without -l the local name is the remote one, and the other way round.
    kxt::Result same = tftp({"-g", "-r", "s", "192.0.2.2"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(kxt::read_file(local.path() + "/s"), content);
}

TEST_F(TftpdHpa, BlockNumbersWrapPast65535)
{
    // 65535 full blocks, then block 0 with one byte.
    const size_t size = 65535u * 512 + 1;
    // Block numbers have 16 bits, so the last block, the 65536th, is numbered 0. The file has
    // 33,553,921 bytes, of which that block carries one.
    std::string content = pattern(size);
    kxt::write_file(root.path() + "/big", content);
    kxt::Result got = tftp({"-g", "-r", "big", "-l", "big", "192.0.2.2"});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of some 32 MB.
    EXPECT_TRUE(kxt::read_file(local.path() + "/big") == content);
    // In this direction the client has to accept an ACK for block 0 as the answer to its last
    // block, though the same number also opened the transfer.
    kxt::Result put = tftp({"-p", "-l", "big", "-r", "big-up", "192.0.2.2"});
    EXPECT_EQ(put.err, "");
    EXPECT_EQ(put.status, 0);
    EXPECT_TRUE(kxt::read_file(root.path() + "/big-up") == content);
}

TEST_F(TftpdHpa, MissingFilesAndLongNames)
{
    // The local file must not be opened for writing before the server has sent data: an existing
    // one keeps its content, and a new one is not created.
    kxt::write_file(local.path() + "/keep", "precious");
    kxt::Result r = tftp({"-g", "-r", "missing", "-l", "keep", "192.0.2.2"});
    EXPECT_EQ(r.err, "tftp: server says: File not found\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kxt::read_file(local.path() + "/keep"), "precious") << "a failed get leaves the local file";
    r = tftp({"-g", "-r", "missing", "-l", "fresh", "192.0.2.2"});
    EXPECT_NE(access((local.path() + "/fresh").c_str(), F_OK), 0) << "no file made for a failed get";

    // The remote file exists this time, so the failure can come only from the local side, where
    // the directory is absent.
    kxt::write_file(root.path() + "/here", "x");
    r = tftp({"-g", "-r", "here", "-l", "nodir/x", "192.0.2.2"});
    EXPECT_EQ(r.err, "tftp: local file: No such file or directory\n");
    EXPECT_EQ(r.status, 1);

    // 506 characters go out (the server refuses them); 507 never leave.
    r = tftp({"-g", "-r", std::string(506, 'n'), "-l", "x", "192.0.2.2"});
    // Checks the beginning alone, because the rest of the line is the server's wording.
    EXPECT_EQ(r.err.rfind("tftp: server says: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    r = tftp({"-g", "-r", std::string(507, 'n'), "-l", "x", "192.0.2.2"});
    EXPECT_EQ(r.err, "tftp: too long remote-filename\n");
    EXPECT_EQ(r.status, 1);
    // A 200-character name the server can serve.
    std::string name(200, 'L');
    // At 200 characters the name is still within the usual limit of 255 bytes for a file name,
    // unlike the 506 above, so the server can really hold such a file.
    kxt::write_file(root.path() + "/" + name, "long");
    r = tftp({"-g", "-r", name, "-l", "x", "192.0.2.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kxt::read_file(local.path() + "/x"), "long");
}

// ---- the command line ------------------------------------------------------------

TEST(TftpCommandLine, RefusedBeforeAnythingIsSent)
{
    kxt::TempDir dir;
    kxt::RunOptions o;
    o.cwd = dir.path();
    const std::string usage = "Usage: tftp [OPTION]... HOST [PORT]";
    // In turn: no arguments at all, no direction, a file name but no direction, no host, and a get
    // without any file name. Each ends in the usage text and status 1.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"127.0.0.1"}, {"-r", "f", "127.0.0.1"}, {"-g", "-r", "f"}, {"-g", "127.0.0.1"}}) {
        kxt::Result r = kxt::run("tftp", args, o);
        // Looks for the usage line anywhere in the output, since a more specific message may stand
        // before it.
        EXPECT_NE(r.err.find(usage), std::string::npos) << kxt::show(args) << r.err;
        EXPECT_EQ(r.status, 1) << kxt::show(args);
    }
    // Nothing answers for this host here, so the message about the local file shows that the file
    // is opened before the client waits for a server.
    kxt::Result r = kxt::run("tftp", {"-p", "-l", "nosuch", "127.0.0.1"}, o);
    EXPECT_EQ(r.err, "tftp: local file: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    // An unknown letter is reported and otherwise ignored.
    r = kxt::run("tftp", {"-x", "-p", "-l", "nosuch", "127.0.0.1"}, o);
    EXPECT_EQ(r.err, "tftp: invalid option -- 'x'\ntftp: local file: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// ---- a scripted server ---------------------------------------------------------------

// Runs tftp against a server on 127.0.0.1 while script plays it.
class TftpScripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without both sockets no script can run; a failed assertion in SetUp keeps the test body
        // from starting.
        ASSERT_TRUE(listener.ok());
        ASSERT_TRUE(tid.ok());
    }
    kxt::Result run(const std::vector<std::string>& args, const std::function<void()>& script)
    {
        kxt::RunOptions o;
        o.cwd = dir.path();
        std::vector<std::string> full = args;
        full.push_back("127.0.0.1");
        full.push_back(std::to_string(listener.port()));
        // kxt::run returns when the client has ended, and the client cannot end before the script
        // has answered it, so the two need separate threads. The launch policy matters: a deferred
        // task would not start until get(), and the script would wait for a request that was not
        // yet sent. This local future hides the member of the same name only inside this function;
        // scripts use the address in the member.
        auto client = std::async(std::launch::async, [&] { return kxt::run("tftp", full, o); });
        script();
        return client.get();
    }
    // The client's request, answered from now on through tid (a port of its own).
    kxt::Datagram take_request(uint16_t opcode)
    {
        kxt::Datagram d;
        EXPECT_TRUE(listener.recv(d)) << "no request";
        EXPECT_EQ(opcode_of(d), opcode);
        // Remembers the client's address and port for the replies, so each script calls this
        // before it sends anything.
        client = d.from;
        return d;
    }
    // The next packet the client sends to tid; fails the test unless it is expected.
    void expect_from_client(const std::string& expected)
    {
        kxt::Datagram d;
        // A failed assertion leaves just this helper; the script goes on with its next step.
        ASSERT_TRUE(tid.recv(d)) << "nothing from the client";
        EXPECT_EQ(d.bytes, expected);
        // The client has to keep one port for the whole transfer, as the port identifies its side.
        EXPECT_EQ(d.from.sin_port, client.sin_port);
    }
    std::string local(const std::string& name) { return kxt::read_file(dir.path() + "/" + name); }

    kxt::TempDir dir;
    // A TFTP server receives requests on its known port and answers from a new one. listener plays
    // the first role and tid the second.
    kxt::UdpPeer listener, tid;
    sockaddr_in client{};
};

TEST_F(TftpScripted, ErrorRepliesEndWithStatusOneAndTheirOwnText)
{
    struct Row {
        const char* what;
        std::string reply;
        std::string err;
    };
    // An ERROR with a text shows that text. Without one, the client falls back on its own wording
    // for the code, as with 1 and 3, and for code 9, which has none, it stays silent but still
    // fails.
    const Row rows[] = {
        {"an empty text takes the table's", error(1, ""), "tftp: server says: File not found\n"},
        {"a code past the table says nothing", error(9, ""), ""},
        {"the server's text", error(2, "No way"), "tftp: server says: No way\n"},
        // Read to the received length: the block before it must not show.
        {"a text without its zero byte", error(0, "bad", false), "tftp: server says: bad\n"},
        {"no text at all", be16(5) + be16(3), "tftp: server says: Disk full or allocation error\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kxt::write_file(dir.path() + "/keep", "precious");
        // Each reply is tried at three moments: after one block of a get, as the first answer to a
        // get, and after the last block of a put. In the first case the 512 bytes already received
        // stay in the local file.
        kxt::Result r = run({"-g", "-r", "f", "-l", "got"}, [&] {
            take_request(1);
            tid.send(data(1, std::string(512, 'X')), client);
            expect_from_client(ack(1));
            tid.send(row.reply, client);
        });
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(local("got"), std::string(512, 'X'));
        // Refused at once, a get leaves the local file as it was.
        r = run({"-g", "-r", "f", "-l", "keep"}, [&] {
            take_request(1);
            tid.send(row.reply, client);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(local("keep"), "precious");
        // A put that is refused after its last block also fails.
        kxt::write_file(dir.path() + "/small", "abc");
        // Three bytes make block 1 the last one. The client has sent everything by then, but the
        // put succeeds only once that block is acknowledged, so an ERROR in place of the ACK must
        // still turn it into a failure.
        r = run({"-p", "-l", "small", "-r", "f"}, [&] {
            take_request(2);
            tid.send(ack(0), client);
            expect_from_client(data(1, "abc"));
            tid.send(row.reply, client);
        });
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(TftpScripted, OnlyTheServersAddressAndPortAreHeardOthersAreToldOff)
{
    kxt::UdpPeer stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok());
    kxt::Result r = run({"-g", "-r", "f", "-l", "got"}, [&] {
        take_request(1);
        // Another address.
        stranger.send(data(1, "evil"), client);
        kxt::Datagram told;
        // The reply to the stranger is an ERROR with code 5, and it must not end the transfer,
        // which goes on below with the real server's first block.
        ASSERT_TRUE(stranger.recv(told));
        EXPECT_EQ(told.bytes, error(5, "Unknown transfer ID"));
        // The first reply fixes the server's port.
        tid.send(data(1, std::string(512, 'a')), client);
        expect_from_client(ack(1));
        // The server's address from another port: the listener's.
        listener.send(data(2, "evil"), client);
        ASSERT_TRUE(listener.recv(told));
        EXPECT_EQ(told.bytes, error(5, "Unknown transfer ID"));
        // Two bytes are fewer than 512, so this block ends the get. Both intruding packets carried
        // the block number due at that moment, so their text would show in the file had they been
        // accepted.
        tid.send(data(2, "ok"), client);
        expect_from_client(ack(2));
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(local("got"), std::string(512, 'a') + "ok");
}

TEST_F(TftpScripted, ShortRepeatedAndUnexpectedPacketsNeitherWriteNorEcho)
{
    // None of the first four packets is a valid DATA block, and the client must drop each without
    // an answer. Since expect_from_client takes the next packet that arrives, any reply to them
    // would turn up there in place of the first ACK.
    kxt::Result r = run({"-g", "-r", "f", "-l", "got"}, [&] {
        take_request(1);
        // The length is given because the text holds zero bytes; without it the string would come
        // out empty.
        tid.send(std::string("\0\3\0", 3), client); // a DATA cut inside its header
        tid.send(be16(9) + be16(1), client);        // no such opcode
        tid.send(ack(1), client);                   // an ACK on a get
        tid.send(request(1, "f"), client);
        tid.send(data(1, std::string(512, 'x')), client);
        expect_from_client(ack(1)); // nothing echoed before it
        tid.send(data(1, std::string(512, 'x')), client);
        expect_from_client(ack(1)); // acknowledged again, not written again
        // Block 3 arrives while 2 is due. It is neither written nor acknowledged, so the next
        // packet from the client is the ACK for block 2.
        tid.send(data(3, "future"), client);
        tid.send(data(2, "end"), client);
        expect_from_client(ack(2));
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(local("got"), std::string(512, 'x') + "end");
}

TEST_F(TftpScripted, PutSendsEachBlockOnceAndEndsOnTheLastAcknowledgement)
{
    // Two full blocks exactly, so a third, empty one has to follow to tell the server that the
    // file ends.
    std::string content = pattern(1024);
    kxt::write_file(dir.path() + "/up", content);
    kxt::Result r = run({"-p", "-l", "up", "-r", "f"}, [&] {
        kxt::Datagram d = take_request(2);
        EXPECT_EQ(d.bytes, request(2, "f"));
        tid.send(ack(0), client);
        expect_from_client(data(1, content.substr(0, 512)));
        // If an old ACK caused a block to be sent again, each extra copy would draw a further ACK,
        // and every later block would travel twice. The check for block 2 below fails if block 1
        // comes again.
        tid.send(ack(0), client); // stale: must not bring block 1 again
        tid.send(ack(1), client);
        expect_from_client(data(2, content.substr(512)));
        tid.send(ack(2), client);
        expect_from_client(data(3, ""));
        tid.send(ack(3), client);
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// ---- the retry schedule, with a short reply wait ------------------------------------

struct ChildResult {
    std::string err;
    // Stays -1 when the child could not be started or was ended by a signal, which no normal exit
    // status can equal.
    int status = -1;
};

// Runs tftp_main in a child whose reply wait lasts wait_ms.
class TftpRetries : public TftpScripted {
protected:
    ChildResult run_child(const std::vector<std::string>& args, int wait_ms, const std::function<void()>& script)
    {
        std::string err_path = dir.path() + "/stderr";
        // Built in full before the fork: the program name, the caller's words, then host and port,
        // as on a command line.
        std::vector<std::string> words = {"tftp"};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back("127.0.0.1");
        words.push_back(std::to_string(listener.port()));
        // The child inherits a copy of stdio's buffers and writes them out when it exits; text
        // still pending here would appear twice.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit leaves without flushing or running the exit handlers copied from the test
            // program. Status 125 tells a failed setup apart from tftp's own status 1.
            if (err < 0 || chdir(dir.path().c_str()) != 0)
                _exit(125);
            dup2(err, 2);
            kx_applet_name = "tftp";
            // Set after the fork, so the short wait exists in the child alone and the parent's
            // copy keeps its value.
            tftp_timeout_ms = wait_ms;
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            // The argument list ends in a null pointer, as main's does. The pointers lead into
            // words, which is not changed any more.
            argv.push_back(nullptr);
            // getopt keeps its position in a global, and the child inherits whatever value the
            // test program left there.
            optind = 1;
            std::exit(tftp_main(static_cast<int>(words.size()), argv.data()));
        }
        // The parent plays the server and collects the child only afterwards, so a script has to
        // come to an end by itself, by running out of packets or of rounds.
        script();
        ChildResult out;
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
            out.status = WEXITSTATUS(st);
        // Read after the child has been waited for, so its messages are complete.
        out.err = kxt::read_file(err_path);
        return out;
    }
    // How many datagrams reach sock before it stays quiet for quiet_ms.
    static int drain(kxt::UdpPeer& sock, const std::string& expected, int quiet_ms)
    {
        int n = 0;
        kxt::Datagram d;
        // The quiet time starts anew with each datagram. It must be longer than the gap between
        // two sends, or the count would stop early: the callers use 1000 ms against a reply wait
        // of 100 ms.
        while (sock.recv(d, quiet_ms)) {
            EXPECT_EQ(d.bytes, expected);
            ++n;
        }
        return n;
    }
};

// What a transfer leaves on the error output when it gives up: one line for each of the five
// waits, then a closing one.
const std::string five_timeouts =
    "tftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: timeout\ntftp: last timeout\n";

TEST_F(TftpRetries, NoAnswerMeansFiveSendsAndFiveTimeouts)
{
    int sends = 0;
    // The request is never answered, so all the repeats go to listener, and drain also checks that
    // each is identical to the first.
    ChildResult r =
        run_child({"-g", "-r", "f", "-l", "got"}, 100, [&] { sends = drain(listener, request(1, "f"), 1000); });
    EXPECT_EQ(r.err, five_timeouts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sends, 5);
    // As no data came, the local file must not have been created.
    EXPECT_NE(access((dir.path() + "/got").c_str(), F_OK), 0);
}

TEST_F(TftpRetries, AnUnacknowledgedLastBlockFailsThePut)
{
    kxt::write_file(dir.path() + "/up", "tail");
    int sends = 0;
    ChildResult r = run_child({"-p", "-l", "up", "-r", "f"}, 100, [&] {
        take_request(2);
        tid.send(ack(0), client);
        // The ACK for block 0 came from tid, so the data goes there and is counted there. Four
        // bytes make block 1 the last one, and it gets the same five sends as an unanswered
        // request.
        sends = drain(tid, data(1, "tail"), 1000);
    });
    EXPECT_EQ(r.err, five_timeouts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sends, 5);
}

TEST_F(TftpRetries, StrangersDoNotKeepADeadTransferAlive)
{
    kxt::UdpPeer stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok());
    int told = 0;
    // The server side stays silent throughout: the request is taken, but tid sends nothing.
    ChildResult r = run_child({"-g", "-r", "f", "-l", "got"}, 200, [&] {
        take_request(1);
        // A stranger keeps talking for as long as the client answers it.
        for (int i = 0; i < 200; ++i) {
            stranger.send(data(1, "evil"), client);
            kxt::Datagram d;
            // Once the client has given up, its port no longer answers, and a second without a
            // reply ends the loop. Otherwise it stops after 200 rounds.
            if (!stranger.recv(d, 1000))
                break;
            EXPECT_EQ(d.bytes, error(5, "Unknown transfer ID"));
            ++told;
            usleep(20000); // a pace, so the waits see several strangers each
        }
    });
    // The outcome has to be the same as with no answer at all: being told off does not make the
    // stranger part of the transfer, and its data creates no file.
    EXPECT_EQ(r.err, five_timeouts);
    EXPECT_EQ(r.status, 1);
    // At least one exchange must have taken place, or the test would show no more than the plain
    // timeout case does.
    EXPECT_GE(told, 1);
    EXPECT_NE(access((dir.path() + "/got").c_str(), F_OK), 0);
}

} // namespace
