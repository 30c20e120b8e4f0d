/*
 * Turns the text of a rate into bytes per second, or into a refusal that quotes the text as typed.
 * Matching runs on a lowercased copy: the number is cut off the front, a "/s" off the end, and the
 * rest must be empty or a unit. Success with a rate of 0 means no limit, so ok has to be read
 * before the rate.
 */
#include "settings/RateText.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velk_cli {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

RateResult Refuse(std::string_view text, const std::string& why) {
    RateResult r;
    r.error = "\"" + std::string(text) + "\": " + why;
    return r;
}

}  // namespace

RateResult ParseRate(std::string_view text) {
    const std::string lower = Lower(text);
    if (lower == "off" || lower == "0") {
        RateResult r;
        r.ok = true;
        return r;
    }
    const char* usage = "give a rate such as 500K, 10M or 1.5MiB/s (a bare number is KiB/s)";
    size_t digits = 0;
    bool point = false;
    // A second point ends the number: "1.5.2" leaves ".2" as its unit and is refused.
    while (digits < lower.size() &&
           (std::isdigit(static_cast<unsigned char>(lower[digits])) || (lower[digits] == '.' && !point))) {
        point = point || lower[digits] == '.';
        ++digits;
    }
    const std::string number = lower.substr(0, digits);
    if (number.empty() || number == ".") return Refuse(text, usage);
    std::string unit = lower.substr(digits);
    if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "/s") == 0) unit.resize(unit.size() - 2);
    static const char* const kUnits = "bkmgt";
    double scale = 1024;  // a bare number: KiB/s
    if (!unit.empty()) {
        // strchr also matches the terminating zero of kUnits, hence the test for '\0'.
        const char* at = unit.size() <= 3 && unit[0] != '\0' ? std::strchr(kUnits, unit[0]) : nullptr;
        const std::string tail = unit.substr(1);
        if (!at || !(tail.empty() || (unit[0] != 'b' && tail == "ib"))) {
            if (at && unit[0] != 'b' && tail == "b")
                return Refuse(text, "units are 1024-based: write " + number +
                                        static_cast<char>(std::toupper(unit[0])) + " or " + number +
                                        static_cast<char>(std::toupper(unit[0])) + "iB");
            return Refuse(text, std::string("unknown unit; ") + usage);
        }
        // The unit's place in kUnits is the power: "1.5mib" has m at 2, giving 1.5 * 1048576 =
        // 1572864.
        scale = std::pow(1024.0, static_cast<double>(at - kUnits));
    }
    const double rate = std::strtod(number.c_str(), nullptr) * scale;
    if (rate == 0) {
        RateResult r;
        r.ok = true;
        return r;
    }
    if (rate < kSmallestRate) return Refuse(text, "the smallest limit is 1K (1 KiB/s)");
    // The bound is exclusive: "1024T" is refused, as are digits so many that strtod returns
    // infinity.
    if (!(rate < std::pow(1024.0, 5))) return Refuse(text, "too large a rate");
    RateResult r;
    r.ok = true;
    r.bytesPerSecond = rate;
    return r;
}

}  // namespace velk_cli
