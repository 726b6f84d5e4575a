// The messages between the shell and GIO's helper program.
#include "shell32/gio_messages.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "ntdll/ntdll.h"

namespace vopa::gio_messages {

// Packs and unpacks the socket's messages. A writer chains put() calls into one byte string, which
// send_message() sends as one packet; receive_message() takes one packet whole, and
// fields::parse() splits it into items that text() and number() read in turn. Fields carry no
// names or types, so a reader must take them in the order they were put. put("a") appends the
// length 1 in four bytes, in the machine's own byte order, then the letter.
message &message::put(std::string_view field) {
    uint32_t size = (uint32_t)field.size();
    bytes.append((const char *)&size, sizeof size);
    bytes.append(field);
    return *this;
}

std::optional<fields> fields::parse(std::string_view bytes) {
    fields f;
    while (!bytes.empty()) {
        uint32_t size;
        if (bytes.size() < sizeof size)
            return std::nullopt;
        memcpy(&size, bytes.data(), sizeof size);
        bytes.remove_prefix(sizeof size);
        // A length beyond what is left rejects the whole message, not just its last field.
        if (bytes.size() < size)
            return std::nullopt;
        f.items.emplace_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return f;
}

// Reading past the last item gives an empty string, and so 0 from number(), and leaves next where
// it is.
const std::string &fields::text() {
    static const std::string none;
    return next < items.size() ? items[next++] : none;
}

// An absent entry is the single field 0; a present one is 1 and ten fields, in the order
// get_entry() reads them.
void put_entry(message &m, const std::optional<desktop_entry> &entry) {
    m.put(entry ? 1 : 0);
    if (!entry)
        return;
    m.put(entry->id).put(entry->filename).put(entry->has_exec).put(entry->exec).put(entry->name);
    m.put(entry->icon).put(entry->path).put(entry->terminal).put(entry->dbus_activatable);
    m.put(entry->no_fuse);
}

std::optional<desktop_entry> get_entry(fields &f) {
    if (!f.number())
        return std::nullopt;
    desktop_entry entry;
    entry.id = f.text();
    entry.filename = f.text();
    entry.has_exec = f.number();
    entry.exec = f.text();
    entry.name = f.text();
    entry.icon = f.text();
    entry.path = f.text();
    entry.terminal = f.number();
    entry.dbus_activatable = f.number();
    entry.no_fuse = f.number();
    return entry;
}

bool names_errno(std::string_view text, int err) {
    if (text.find(strerror(err)) != text.npos)
        return true;
    const std::string number = "Error " + std::to_string(err);
    // The digit check keeps "Error 2" from matching in "Error 24"; the search then goes on behind
    // it.
    for (size_t at = text.find(number); at != text.npos; at = text.find(number, at + 1)) {
        const size_t end = at + number.size();
        if (end == text.size() || !isdigit((unsigned char)text[end]))
            return true;
    }
    return false;
}

DWORD cause_of_loader_failure(std::string_view text) {
    // A quoted errno is tried before the loader's own words, being the more exact cause.
    for (int err : {ENFILE, EMFILE, ENOMEM, EAGAIN, ENOSPC, EIO})
        if (names_errno(text, err))
            return win32_error_from_errno(err);
    for (std::string_view words :
         {"failed to map segment", "cannot map zero-fill pages", "cannot allocate", "cannot create",
          "cannot extend", "out of memory"})
        if (text.find(words) != text.npos)
            return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_DLL_NOT_FOUND;
}

bool send_message(int fd, const std::string &bytes) {
    // MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE that could end
    // the process.
    ssize_t n =
        retry_interrupted([&] { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    return n == (ssize_t)bytes.size();
}

namespace {

// recv, again when interrupted or reset: a peer that ended with a message
// of ours unread resets the connection, and the error comes first, the
// messages it left after it.
ssize_t receive(int fd, void *buffer, size_t size, int flags) {
    ssize_t n;
    do
        n = recv(fd, buffer, size, flags);
    while (n < 0 && (errno == EINTR || errno == ECONNRESET));
    return n;
}

} // namespace

std::optional<std::string> receive_message(int fd) {
    // Peeking with MSG_TRUNC gives the packet's full length and leaves it queued, so the buffer
    // can be sized before the real read.
    ssize_t size = receive(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size <= 0) {
        // errno 0 tells end of file from an error.
        if (size == 0)
            errno = 0;
        return std::nullopt;
    }
    std::string bytes((size_t)size, '\0');
    if (receive(fd, bytes.data(), bytes.size(), 0) != size)
        return std::nullopt;
    return bytes;
}

} // namespace vopa::gio_messages
