#pragma once

#include <cstddef>

// Cross-site scripting: does a piece of decoded request text, reflected into a page,
// let the sender run script there? Reflected input lands in text between tags,
// inside an attribute value (quoted or not), in a URL attribute or in a script block;
// the detector asks whether the input can open a dangerous tag, add an event
// handler, supply a script URL, leave a JavaScript string for a call, or smuggle a
// CSS expression. Angle brackets alone ("a < b", "vector<int>", "> quoted") are no
// attack. Pure code: no allocation, no state, time linear in the length.

// Why the text was judged an attack, for tests and traces.
struct xss_finding {
    const char *reason; // a short constant text ("script tag", "event handler", ...)
    size_t at;          // offset in the normalised window where it was found
};

// True when the len bytes at text (any bytes, NULs included) hold script a browser
// would run. Before judging, the text is normalised: percent escapes (and %uXXXX)
// are decoded while that changes the text (a few rounds at most), HTML character
// references (named, decimal and hexadecimal, with or without ";") are decoded,
// NUL and the control bytes browsers skip are dropped, letters are folded to lower
// case. Long texts are judged in overlapping windows. `why` may be NULL; on a hit
// it says what was found.
bool xss_detect(const char *text, size_t len, xss_finding *why);
