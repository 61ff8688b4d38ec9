// The text of an SVG picture as plain UTF-8: character references in text
// become the characters, only what XML requires stays escaped, and nothing
// but text changes.
#include "plot/svg_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SvgText, ReferencesInTextBecomeCharactersEscapedOnlyWhereXmlNeedsIt) {
    const struct {
        const char* given;
        const char* plain;
    } kCases[] = {
        // Characters as PLplot's SVG device writes them.
        {"<t>&#x53;&#x74;&#x61;</t>", "<t>Sta</t>"},
        {"<t>&#xb5;mol m&#x207b;&#xb2;</t>", "<t>\xc2\xb5mol m\xe2\x81\xbb\xc2\xb2</t>"},
        {"<t>&#x1F331;</t>", "<t>\xf0\x9f\x8c\xb1</t>"},
        {"<t>&#83;&#X;</t>", "<t>S&#X;</t>"},
        // What XML needs escaped stays escaped, however it was written.
        {"<t>&#x26;&#x3c;&#x3e;&#38;&#60;</t>", "<t>&amp;&lt;&gt;&amp;&lt;</t>"},
        {"<t>&amp;&lt;&gt;&quot;&apos;</t>", "<t>&amp;&lt;&gt;\"'</t>"},
        {"<t>&#x22;Glas&#x22; &#x27;3&#x27;</t>", "<t>\"Glas\" '3'</t>"},
        {"<t>a & b > c &x d;</t>", "<t>a &amp; b &gt; c &amp;x d;</t>"},
        {"<t>end &</t>", "<t>end &amp;</t>"},
        // Characters XML does not take as such stay references.
        {"<t>&#x1;&#xd;&#xD800;&#xFFFE;&#x110000;&#99999999999;</t>",
         "<t>&#x1;&#xd;&#xD800;&#xFFFE;&#x110000;&#99999999999;</t>"},
        {"<t>&nbsp;</t>", "<t>&nbsp;</t>"},
        {"<t>&#x9;&#xa;</t>", "<t>\t\n</t>"},
        // Markup stays as it is, a quoted '>' inside a tag included.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC \"a\"\n \"b\">",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC \"a\"\n \"b\">"},
        {"<text x=\"&#x41;>\" y='&#x42;'>&#x43;</text>", "<text x=\"&#x41;>\" y='&#x42;'>C</text>"},
        {"<!-- &#x41; > --><t>&#x41;</t>", "<!-- &#x41; > --><t>A</t>"},
        {"<![CDATA[&#x41; >]]>&#x41;", "<![CDATA[&#x41; >]]>A"},
        {"<polyline\n  points=\"1.00,2.00 3.00,4.00\"\n  />\n",
         "<polyline\n  points=\"1.00,2.00 3.00,4.00\"\n  />\n"},
        // Cut off: what is there is kept.
        {"<t>&#x41", "<t>&amp;#x41"},
        {"<text x=\"1", "<text x=\"1"},
        {"", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(PlainSvgText(c.given), c.plain) << c.given;
}

}  // namespace
