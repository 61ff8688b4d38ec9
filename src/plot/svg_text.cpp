#include "plot/svg_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

// Where the markup that starts at `at` (a '<') ends: one past its closing
// delimiter, or the end of `svg` when it never closes.
size_t MarkupEnd(const std::string& svg, size_t at) {
    static const struct {
        const char* open;
        const char* close;
    } kBlocks[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    for (const auto& b : kBlocks)
        if (svg.compare(at, std::strlen(b.open), b.open) == 0) {
            const size_t end = svg.find(b.close, at + std::strlen(b.open));
            return end == std::string::npos ? svg.size() : end + std::strlen(b.close);
        }
    // A tag or a declaration: it ends at the first '>' outside quotes.
    for (size_t i = svg.find_first_of("\"'>", at + 1); i != std::string::npos;
         i = svg.find_first_of("\"'>", i + 1)) {
        if (svg[i] == '>')
            return i + 1;
        i = svg.find(svg[i], i + 1);  // the quote's end
        if (i == std::string::npos)
            break;
    }
    return svg.size();
}

// The character a reference's `body` (between '&' and ';') stands for: one of
// XML's five named ones, or a decimal or hexadecimal number.
bool CodeOf(const std::string& body, uint32_t& code) {
    static const struct {
        const char* name;
        char c;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& n : kNamed)
        if (body == n.name) {
            code = static_cast<unsigned char>(n.c);
            return true;
        }
    if (body.size() < 2 || body[0] != '#')
        return false;
    const bool hex = body[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (first >= body.size())
        return false;
    code = 0;
    for (size_t i = first; i < body.size(); ++i) {
        const char d = body[i];
        uint32_t v;
        if (d >= '0' && d <= '9')
            v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
            v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
            v = static_cast<uint32_t>(d - 'A' + 10);
        else
            return false;
        code = code * (hex ? 16 : 10) + v;
        if (code > 0x10FFFF)
            return false;
    }
    return true;
}

// Whether XML takes `code` as a character of text that reads back as itself.
bool Literal(uint32_t code) {
    return code == 0x9 || code == 0xA || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

void AppendUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Appends the character whose reference starts at `at` (an '&') in text;
// where the text goes on.
size_t AppendReference(const std::string& svg, size_t at, std::string& out) {
    size_t end = at + 1;
    while (end < svg.size() &&
           (std::isalnum(static_cast<unsigned char>(svg[end])) != 0 || svg[end] == '#'))
        ++end;
    if (end >= svg.size() || svg[end] != ';' || end == at + 1) {
        out += "&amp;";  // an '&' of its own
        return at + 1;
    }
    uint32_t code = 0;
    if (!CodeOf(svg.substr(at + 1, end - at - 1), code) || !Literal(code)) {
        out.append(svg, at, end + 1 - at);  // as it was written
        return end + 1;
    }
    if (code == '&')
        out += "&amp;";
    else if (code == '<')
        out += "&lt;";
    else if (code == '>')
        out += "&gt;";
    else
        AppendUtf8(code, out);
    return end + 1;
}

}  // namespace

std::string PlainSvgText(const std::string& svg) {
    std::string out;
    out.reserve(svg.size());
    size_t i = 0;
    while (i < svg.size()) {
        const char c = svg[i];
        if (c == '<') {
            const size_t end = MarkupEnd(svg, i);
            out.append(svg, i, end - i);
            i = end;
        } else if (c == '&') {
            i = AppendReference(svg, i, out);
        } else if (c == '>') {
            out += "&gt;";
            ++i;
        } else {
            const size_t end = std::min(svg.find_first_of("<&>", i), svg.size());
            out.append(svg, i, end - i);
            i = end;
        }
    }
    return out;
}
