// Allocation that ends the process on exhaustion instead of failing.
#include "kx.h"

#include <cstdlib>
#include <cstring>

// Wraps the C library's allocation calls so that callers need no null check: exhaustion ends in
// kx_error_msg_and_die, which exits. The formatting and list helpers rest on the same promise.
// Blocks handed out here come from malloc and are released with free.
void* xmalloc(size_t size)
{
    void* p = std::malloc(size);
    // A null answer to a request for zero bytes is legal and does not count as exhaustion.
    if (!p && size)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return p;
}

void* xrealloc(void* block, size_t size)
{
    void* p = std::realloc(block, size);
    if (!p && size)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return p;
}

void* xcalloc(size_t count, size_t size)
{
    void* p = std::calloc(count, size);
    if (!p && count && size)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return p;
}

char* kx_xstrdup(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return copy;
}

char* kx_xstrndup(const char* text, int n)
{
    if (!text)
        kx_error_msg_and_die("kx_xstrndup bug");
    // n leaves out the terminator: n = 3 asks for 4 bytes.
    char* copy = static_cast<char*>(xmalloc(static_cast<size_t>(n) + 1));
    return safe_strncpy(copy, text, static_cast<size_t>(n) + 1);
}

int kx_xasprintf(char** out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vasprintf(out, format, args);
    va_end(args);
    if (length < 0)
        kx_perror_msg_and_die("kx_xasprintf");
    return length;
}

// Pushes at the front, so a list reads in reverse order of adding. The node keeps the data pointer
// itself, so the text must outlive the list.
llist_node* llist_add_to(llist_node* head, char* data)
{
    auto* node = static_cast<llist_node*>(xmalloc(sizeof(llist_node)));
    node->data = data;
    node->link = head;
    return node;
}
