#pragma once

// The version announced in the usage text, the Server and Via headers.
constexpr const char TARNVALE_VERSION[] = "4.5.5";
