/*
 * Maps a lock name to a file name: letters, digits, '.' and '-' are kept, and every other byte
 * becomes '%' and two hex digits.
 */
#include "app/instance_lock.h"

namespace q4m::app {

std::string lockFileName(std::string_view name) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string file;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '-';
        if (plain) {
            file += c;
        } else {
            // '%' itself is escaped as "%25", so distinct names never meet in one file. For
            // example, "device card 1" gives "device%20card%201.lock".
            file += '%';
            file += Hex[byte >> 4];
            file += Hex[byte & 0xF];
        }
    }
    return file + ".lock";
}

}  // namespace q4m::app
