// fuzz_escape.cpp: the escaping helper of log and reply lines on arbitrary
// bytes. Whatever goes in, what comes out is one line of well-formed UTF-8
// that holds no control (C0, C1, DEL), no line or paragraph separator and no
// bidirectional control, is at most four bytes per input byte, and reads
// back to exactly the bytes that went in.
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/** Reads an escaped text back ("\\" a backslash, "\xNN" a byte); false on a
 *  backslash that starts neither form. */
bool unescape(const std::string &in, std::string *out) {
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != '\\') {
            *out += static_cast<char>(c);
        } else if (i + 1 < in.size() && in[i + 1] == '\\') {
            *out += '\\';
            i++;
        } else if (i + 3 < in.size() && in[i + 1] == 'x' &&
                   hexval(static_cast<unsigned char>(in[i + 2])) >= 0 &&
                   hexval(static_cast<unsigned char>(in[i + 3])) >= 0) {
            *out += static_cast<char>(hexval(static_cast<unsigned char>(in[i + 2])) * 16 +
                                      hexval(static_cast<unsigned char>(in[i + 3])));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

/** Decodes s as UTF-8 independently of the helper, the long way: checks
 *  each sequence's length, continuation bytes, shortest form, surrogates and
 *  range, and that no decoded code point is one the helper must escape. */
void check_output(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        unsigned cp;
        size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if ((b & 0xe0) == 0xc0) {
            cp = b & 0x1fu;
            n = 2;
        } else if ((b & 0xf0) == 0xe0) {
            cp = b & 0x0fu;
            n = 3;
        } else if ((b & 0xf8) == 0xf0) {
            cp = b & 0x07u;
            n = 4;
        } else {
            qbfuzz::fail("output holds a byte that starts no UTF-8 sequence");
        }
        if (s.size() - i < n) qbfuzz::fail("output ends inside a UTF-8 sequence");
        for (size_t k = 1; k < n; k++) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) qbfuzz::fail("output holds a bad continuation byte");
            cp = (cp << 6) | (c & 0x3fu);
        }
        static const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[n]) qbfuzz::fail("output holds an overlong form");
        if (cp >= 0xd800 && cp <= 0xdfff) qbfuzz::fail("output holds a surrogate");
        if (cp > 0x10ffff) qbfuzz::fail("output holds a code point beyond U+10FFFF");
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))
            qbfuzz::fail("output holds a control");
        if (cp == 0x2028 || cp == 0x2029) qbfuzz::fail("output holds a line separator");
        if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069))
            qbfuzz::fail("output holds a bidirectional control");
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *in = reinterpret_cast<const char *>(data);
    std::string out = log_escape(in, size);
    if (out.size() > 4 * size) qbfuzz::fail("output more than four bytes per input byte");
    check_output(out);
    std::string back;
    if (!unescape(out, &back)) qbfuzz::fail("output holds a lone backslash");
    if (back != std::string(in, size)) qbfuzz::fail("output does not read back to the input");
    // The string form stops at the first NUL and agrees with the counted one.
    std::string prefix(in, size);
    prefix.resize(prefix.find('\0') == std::string::npos ? size : prefix.find('\0'));
    if (log_escape(prefix.c_str()) != log_escape(prefix.data(), prefix.size()))
        qbfuzz::fail("the two forms disagree");
    return 0;
}
