// The XSS detector over decoded text: each way into a page, the encodings that hide
// it, and text with angle brackets that is no attack. Inputs sit in heap blocks of
// exactly their length so that ASan stops a read past them.
#include "xss.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// reason is the text the finding is expected to carry. nullptr means the text must not be flagged
// at all.
struct xss_row {
    const char *name;
    std::string text;
    const char *reason; // nullptr: no attack
};

// why may be nullptr when only the verdict matters, as the long-text test uses it.
bool detect(const std::string &text, xss_finding *why)
{
    // An empty text still gets a one-byte allocation so the block is never zero-sized. The size
    // passed stays 0, so no byte may be read.
    std::unique_ptr<char[]> block(new char[text.size() ? text.size() : 1]);
    memcpy(block.get(), text.data(), text.size());
    // The block has no terminator, so the detector must stop at the length it is given.
    return xss_detect(block.get(), text.size(), why);
}

void expect_rows(std::initializer_list<xss_row> rows)
{
    for (const xss_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Zeroed so that reason starts as null rather than an indeterminate pointer if a hit
        // leaves it unset.
        xss_finding why = {};
        bool hit = detect(r.text, &why);
        EXPECT_EQ(hit, r.reason != nullptr) << r.text;
        // The reason is compared only on an expected hit. A wrong verdict is already reported by
        // the line above.
        if (hit && r.reason) {
            EXPECT_STREQ(why.reason, r.reason) << r.text;
        }
    }
}

// Rows are grouped by where reflected input lands: between tags, inside an attribute, in a URL
// attribute, in a script block, in CSS. Each row names the reason expected, e.g. an unclosed
// "<svg/onload=" still counts as an event handler.
TEST(XssTest, EachContextReflectedInputLandsIn)
{
    expect_rows({
        // Text between tags: a tag that runs script, or any tag with a handler.
        {"script tag", "<script>alert(1)</script>", "dangerous tag"},
        {"unclosed svg with a handler", "<svg/onload=alert(1)//", "event handler"},
        {"image error handler", "<img src=x onerror=prompt(1)>", "event handler"},
        {"details toggle", "<details open ontoggle=print()>", "event handler"},
        {"iframe", "<iframe src=//evil.test>", "dangerous tag"},
        {"handler after a newline", "<body\nonpageshow=x>", "event handler"},
        {"script end tag leaves a script block", "</script><b>", "script end tag"},
        // Inside an attribute value, quoted or not.
        {"double quote then handler", "\" onmouseover=\"x", "event handler"},
        {"query plus as the blank", "\"+onmouseover=\"x", "event handler"},
        {"single quote then autofocus", "' autofocus onfocus=x y='", "event handler"},
        {"unquoted value", "x onclick=go", "event handler"},
        {"srcdoc document", "\" srcdoc=\"<b>", "srcdoc attribute"},
        // A URL attribute.
        {"javascript URL", "javascript:alert(1)", "script URL"},
        {"vbscript URL", "vbscript:msgbox(1)", "script URL"},
        {"blank inside the scheme", "java script:alert(1)", "script URL"},
        {"html data URL", "data:text/html;base64,PHNjcmlwdD4=", "data URL"},
        {"svg data URL", "data:image/svg+xml,<svg onload=x>", "data URL"},
        // A script block.
        {"string break-out with a comment", "';foo(1)//", "string break-out"},
        {"string break-out back into a string", "\");go(1);\"", "string break-out"},
        {"alert call", "x'-alert(1)-'", "script call"},
        {"alert with a template", "alert`1`", "script call"},
        {"cookie theft", "x=document.cookie", "script call"},
        {"indexed window", "window['al'+'ert'](1)", "script call"},
        {"constructor chain", "{{constructor.constructor('x')()}}", "script call"},
        // CSS.
        {"expression", "x:expression(alert(1))", "CSS expression"},
        {"moz binding", "-moz-binding: url(x.xml#x)", "CSS binding"},
        {"import", "@import 'x.css';", "CSS import"},
    });
}

// Encodings must be undone before matching. "%253Cscript%253E" loses one layer to become
// "%3Cscript%3E", then another to become "<script>", so the expected reason is a dangerous tag.
// Full-width and overlong UTF-8 brackets and HTML references with or without a semicolon must end
// the same way.
TEST(XssTest, EncodingsAreUndoneFirst)
{
    expect_rows({
        {"double percent", "%253Cscript%253E", "dangerous tag"},
        {"triple percent", "%25253Cscript%25253E", "dangerous tag"},
        {"unicode escape", "%u003Cscript%u003E", "dangerous tag"},
        {"full-width brackets", "%uFF1Cscript%uFF1E", "dangerous tag"},
        {"full-width UTF-8", "\xef\xbc\x9cscript\xef\xbc\x9e", "dangerous tag"},
        {"overlong UTF-8", "\xc0\xbcscript\xc0\xbe", "dangerous tag"},
        {"named references", "&lt;script&gt;", "dangerous tag"},
        {"named without semicolon", "&ltscript&gt", "dangerous tag"},
        {"doubly escaped reference", "&amp;lt;script&amp;gt;", "dangerous tag"},
        {"decimal references", "&#106;&#97;vascript:alert(1)", "script URL"},
        {"padded decimal", "&#0000106avascript:alert(1)", "script URL"},
        {"hex without semicolon", "&#x6A&#x61vascript:alert(1)", "script URL"},
        {"colon reference", "javascript&colon;alert(1)", "script URL"},
        {"tab inside the scheme", "jav&#x09;ascript:alert(1)", "script URL"},
        {"NUL inside the tag name", std::string("<scr\0ipt>", 9), "dangerous tag"},
        {"upper case", "<ScRiPt>", "dangerous tag"},
        {"handler in upper case", "<IMG SRC=x ONERROR=y>", "event handler"},
    });
}

// Angle brackets, quotes and script words in ordinary text.
TEST(XssTest, TextThatIsNoAttack)
{
    // Near misses must not be flagged, such as "<scripts>", "onsale", "&ltr" and the word
    // javascript followed by a colon in prose.
    expect_rows({
        {"comparison", "a < b and c > d", nullptr},
        {"heart", "x<3", nullptr},
        {"mail quoting", "> quoted reply\n>> older", nullptr},
        {"not a tag", "<not a tag", nullptr},
        {"template", "std::vector<int> v; map<string, int>", nullptr},
        {"math", "if 0<x<10 then y>2", nullptr},
        {"harmless tags", "<b>bold</b> and <i>it</i>", nullptr},
        {"arrow", "a->b <=> c", nullptr},
        {"prose about javascript", "Learn javascript: the good parts.", nullptr},
        {"prose with confirm", "please confirm (yes or no)", nullptr},
        {"regular expression", "a regular expression (regex)", nullptr},
        {"python concatenation", "print('a' + str(x))", nullptr},
        {"statement after a string", "x = 'a'; f(x)", nullptr},
        {"query with on words", "/p?online=1&onsale=yes&one=2", nullptr},
        {"reference that opens no tag", "a=1&ltr=2&gt=3", nullptr},
        {"scripts folder", "<scripts> folder", nullptr},
        {"data in prose", "data: 42 items", nullptr},
        {"empty", "", nullptr},
    });
}

// A long text is judged in windows; a payload is found wherever it lies, also across
// the place where one window ends and the next begins.
TEST(XssTest, PayloadAnywhereInALongText)
{
    const std::string payload = "<svg onload=alert(1)>";
    // The payload is 21 bytes. At 8182 it covers bytes 8182 to 8202, crossing offset 8192, and at
    // 7163 it crosses 7168. At 65515 it ends on the text's last byte.
    for (size_t at : {size_t(0), size_t(8192 - 10), size_t(7168 - 5), size_t(40000),
                      size_t(65536 - payload.size())}) {
        SCOPED_TRACE(at);
        std::string text(65536, 'a');
        // A space every 7 bytes breaks the filler into short words instead of one long run.
        for (size_t i = 0; i < text.size(); i += 7)
            text[i] = ' ';
        text.replace(at, payload.size(), payload);
        EXPECT_TRUE(detect(text, nullptr));
    }
    // 65536 '<' bytes open no tag and must not be flagged. The row also reads the full length in
    // an exact-size block.
    EXPECT_FALSE(detect(std::string(65536, '<'), nullptr));
}

} // namespace
