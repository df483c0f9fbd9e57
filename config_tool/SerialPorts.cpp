/*
 * Builds the machine's list of serial device names from two folders. It takes the entries of the
 * tty class folder that carry a "device" link and the ttyUSB/ttyACM entries of the device folder,
 * gathers them in a set, then sorts them with a natural comparison in which runs of digits compare
 * by value.
 */
#include "config_tool/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace tav {

namespace {

// Letters compare as text, runs of digits as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
    // i and j move separately because digit runs of different lengths are consumed as whole units.
    // For example, with "ttyS2" and "ttyS10", "ttyS" matches, then the runs "2" and "10" give
    // lengths 1 and 2, so ttyS2 sorts first.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) {
                ++ei;
            }
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) {
                ++ej;
            }
            std::string na = a.substr(i, ei - i);
            std::string nb = b.substr(j, ej - j);
            // Leading zeros are dropped but at least one digit is kept: "007" becomes "7" and
            // "000" becomes "0". The min with size-1 covers the all-zero run, where
            // find_first_not_of returns npos.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size() - 1));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size() - 1));
            // Once the zeros are gone, a shorter run is the smaller number. Runs of equal length
            // compare digit by digit as text.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    // When one name runs out, the side with less left sorts first, so "ttyS" precedes "ttyS1".
    // Names such as "x01" and "x1" compare as equivalent.
    return a.size() - i < b.size() - j;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<std::string> listSerialPorts(const std::string& sysClassTty,
                                         const std::string& devFolder) {
    namespace fs = std::filesystem;
    std::set<std::string> names;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder end the loop quietly, so that
    // folder adds no names.
    for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        // symlink_status looks at the link itself, not its target. linkError absorbs a failure, so
        // a bad entry only drops that entry.
        if (fs::exists(fs::symlink_status(it->path() / "device", linkError))) {
            names.insert(it->path().filename().string());
        }
    }
    ec.clear();
    for (fs::directory_iterator it(devFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (startsWith(name, "ttyUSB") || startsWith(name, "ttyACM")) {
            names.insert(name);
        }
    }
    // The set has already removed duplicates, so a port found in both folders appears once. The
    // sort then replaces the set's plain text order with the natural order.
    std::vector<std::string> result(names.begin(), names.end());
    std::sort(result.begin(), result.end(), naturalLess);
    return result;
}

}  // namespace tav
