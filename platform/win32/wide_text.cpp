/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion calls, each in two passes: one to
 * size the result, one to fill it. systemPath builds absolute long-path names, and lastErrorText
 * turns GetLastError's code into one line of text.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

namespace q4m::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // Returns early, so the sizing call is never made with a zero length.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::wstring systemPath(std::string_view utf8) {
    const std::wstring wide = widen(utf8);
    if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // Any failure hands back the widened name unchanged.
    if (need == 0) return wide;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    // A result that does not fit the buffer is treated as a failure.
    if (got == 0 || got >= need) return wide;
    full.resize(got);
    // "C:\a" becomes "\\?\C:\a"; "\\server\share" becomes "\\?\UNC\server\share".
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\.\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

std::string lastErrorText() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = length ? narrow(std::wstring_view(text, length)) : std::string();
    // FORMAT_MESSAGE_ALLOCATE_BUFFER hands over a buffer that must be freed with LocalFree.
    if (text) LocalFree(text);
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    for (char& c : result)
        if (c == '\r' || c == '\n') c = ' ';
    // A code with no system text gives, for 5, "error 5".
    return result.empty() ? "error " + std::to_string(code) : result;
}

}  // namespace q4m::platform::win32
