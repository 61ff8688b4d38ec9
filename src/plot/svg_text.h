// The text of an SVG picture as plain UTF-8. PLplot's SVG device writes every
// character of a text as a numeric character reference ("&#x53;&#x74;..."), so
// a search of the file for a device's name finds nothing; the pictures this
// system writes carry their text as the characters themselves, escaped only
// where XML requires it.
#pragma once

#include <string>

// `svg` with the character references in its character data (between tags)
// written as UTF-8, and "&", "<" and ">" there escaped as "&amp;", "&lt;" and
// "&gt;". Tags, attribute values, comments, CDATA sections and the document's
// declarations stay as they are. A reference to a character that XML does not
// allow as such (a control character, or carriage return, which a reader would
// turn into a line feed) stays a reference; an "&" that starts no reference
// becomes "&amp;", so the result is well-formed wherever `svg` was.
std::string PlainSvgText(const std::string& svg);
