/*
 * Turns the simulator's argument list into SimOptions or a usage error, and builds the help text.
 * Arguments are scanned left to right. Each is a flag, or an option from a fixed list whose value
 * comes after '=' or from the next argument. The first bad argument ends the scan with its
 * message. Checks that need the whole line (the required options, --faults needing a rate) run
 * after the scan.
 */
#include "tools/sim/SimCommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tools/sim/InstrumentModel.h"

namespace tav::sim {

namespace {

// Parses the whole text as an integer of type T; a 0x or 0X prefix, or base 16, switches to
// hexadecimal. Example: "0x1F" gives 31 and "12" gives 12. "12a", "0x" and "" fail, because the
// parse must be non-empty and consume every character. An unsigned T also refuses a leading minus.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
    if (base == 16 || text.starts_with("0x") || text.starts_with("0X")) {
        if (text.starts_with("0x") || text.starts_with("0X")) {
            text.remove_prefix(2);
        }
        base = 16;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Only a full decimal floating-point text within 0..1 passes: "0.25" does, "1.5" and "25%" do not.
// A parsed NaN fails both comparisons.
bool parseRate(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end && out >= 0.0 && out <= 1.0;
}

// An empty options value is what marks the result as refused.
SimCommandLine refuse(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

SimCommandLine parseSimCommandLine(std::span<const std::string> args) {
    SimOptions o;
    bool faultsGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only long options split at the first '='. "--baud=9600" becomes name "--baud" and value
        // "9600", and "--link=" gives an empty inline value that the --link check refuses. Short
        // options keep any '=' in their name and are then unknown.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--verbose" || name == "-v") {
            o.verbose = true;
            continue;
        }
        static constexpr std::string_view kValued[] = {"--link",   "--instrument", "--status",
                                                       "--baud",   "--delay-ms",   "--fault-rate",
                                                       "--faults", "--seed",       "--stats"};
        // Any name that is not a flag handled above must be in this list, or it is refused before
        // a value is looked for.
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
            return refuse("unknown option " + name);
        }
        std::string value;
        // An inline value wins. Otherwise the next argument is consumed as the value, even when it
        // begins with "--".
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return refuse(name + ": a value is missing");
        }
        if (name == "--link") {
            if (value.empty()) {
                return refuse("--link: the path is empty");
            }
            o.link = value;
        } else if (name == "--instrument") {
            // The last colon separates the number, so "ТАВ-913.M:7" gives model "ТАВ-913.M" and
            // number 7. An empty result from canonicalModel means the model text is not known.
            const auto colon = value.rfind(':');
            int number = 0;
            if (colon == std::string::npos ||
                !parseNumber(std::string_view(value).substr(colon + 1), number)) {
                return refuse("--instrument " + value + ": expected MODEL:NUMBER");
            }
            const std::string model = InstrumentModel::canonicalModel(value.substr(0, colon));
            if (model.empty()) {
                return refuse("--instrument " + value + ": unknown model");
            }
            o.instruments.push_back({model, number});
        } else if (name == "--status") {
            // NUMBER:BYTE=VALUE
            const auto colon = value.find(':');
            // The '=' is sought only from the colon onward. Example: "7:8=0x40" gives instrument
            // 7, status byte 8 and value 64; each part may be decimal or 0x hex.
            const auto eq = value.find('=', colon == std::string::npos ? 0 : colon);
            SimOptions::Status s;
            unsigned offset = 0;
            unsigned byte = 0;
            // A missing separator, any part that does not parse, a byte outside the
            // InstrumentModel status range or a value over 255 refuses the whole option.
            if (colon == std::string::npos || eq == std::string::npos ||
                !parseNumber(std::string_view(value).substr(0, colon), s.number) ||
                !parseNumber(std::string_view(value).substr(colon + 1, eq - colon - 1), offset) ||
                !parseNumber(std::string_view(value).substr(eq + 1), byte) ||
                offset < InstrumentModel::kFirstStatusByte ||
                offset > InstrumentModel::kLastStatusByte || byte > 255) {
                return refuse("--status " + value +
                              ": expected NUMBER:BYTE=VALUE with BYTE 8..14 and VALUE 0..255");
            }
            s.offset = offset;
            s.value = static_cast<std::uint8_t>(byte);
            o.status.push_back(s);
        } else if (name == "--baud") {
            // The int parse already refuses text beyond int's range. The sign check refuses
            // negatives, while 0 stays valid as no pacing.
            if (!parseNumber(value, o.baud) || o.baud < 0) {
                return refuse("--baud " + value + ": expected a baud rate (0: no pacing)");
            }
        } else if (name == "--delay-ms") {
            if (!parseNumber(value, o.delayMs) || o.delayMs < 0) {
                return refuse("--delay-ms " + value + ": expected milliseconds");
            }
        } else if (name == "--fault-rate") {
            if (!parseRate(value, o.faultRate)) {
                return refuse("--fault-rate " + value + ": expected a number from 0 to 1");
            }
        } else if (name == "--faults") {
            const auto kinds = parseFaultList(value);
            if (!kinds) {
                return refuse("--faults " + value +
                              ": expected a list of silence,short,badcheck,extra,garbage");
            }
            // The given list replaces the default of all five kinds; it does not add to it.
            o.faults = *kinds;
            faultsGiven = true;
        } else if (name == "--stats") {
            if (value.empty()) {
                return refuse("--stats: the path is empty");
            }
            o.statsFile = value;
        } else if (name == "--seed") {
            // The seed is an unsigned 64-bit integer, so a minus sign or a value beyond that range
            // fails here.
            if (!parseNumber(value, o.seed)) {
                return refuse("--seed " + value + ": expected a non-negative integer");
            }
        }
    }
    // Errors met during the scan are returned before this point, so --help together with a bad
    // option is still refused. --help with valid options skips the required-option checks below.
    if (o.help) {
        return {o, {}};
    }
    if (o.link.empty()) {
        return refuse("--link PATH is required");
    }
    if (o.instruments.empty()) {
        return refuse("at least one --instrument MODEL:NUMBER is required");
    }
    // Checked after the scan, so the two options may come in either order. A rate without --faults
    // keeps the default list of every kind.
    if (faultsGiven && o.faultRate == 0.0) {
        return refuse("--faults needs --fault-rate");
    }
    return {o, {}};
}

std::string simUsage() {
    // Joins the known model names with ", " for the --instrument line of the text.
    std::string models;
    for (std::string_view m : InstrumentModel::knownModels()) {
        models += models.empty() ? "" : ", ";
        models += m;
    }
    return "Usage: tav847-sim --link PATH --instrument MODEL:NUMBER [--instrument ...] [options]\n"
           "\n"
           "Simulates instruments on a serial line. A pseudo-terminal is created and its slave\n"
           "is linked at PATH; a client opens PATH as its serial port. The instruments share the\n"
           "line like an RS-485 bus: each request is answered only by the instrument it\n"
           "addresses (a settings request with the 512-byte settings block, a current-data\n"
           "request with the 450-byte current-data block, each followed by its check byte).\n"
           "\n"
           "  --link PATH              symbolic link to the line (an earlier link there is\n"
           "                           replaced; removed again on exit)\n"
           "  --instrument MODEL:NUMBER  an instrument on the line (repeatable). Models: " +
           models +
           "\n"
           "                           (\"TAV-\" may be written for \"ТАВ-\")\n"
           "  --status NUMBER:BYTE=VALUE  status byte 8..14 of the current data of instrument\n"
           "                           NUMBER (repeatable; VALUE decimal or 0x hex; default 0)\n"
           "  --baud N                 pace the line at N baud, 10 bits per byte: an answer\n"
           "                           starts after the request's line time and takes its own\n"
           "                           (default 0: the whole answer at once)\n"
           "  --delay-ms N             wait N ms before the first byte of an answer (default 0)\n"
           "  --fault-rate R           spoil each answer with probability R, 0..1 (default 0)\n"
           "  --faults LIST            kinds of spoilt answers, comma-separated (default all):\n"
           "                             silence   no answer at all\n"
           "                             short     only the first part of the answer\n"
           "                             badcheck  a wrong check byte\n"
           "                             extra     1..16 stray bytes after the answer\n"
           "                             garbage   noise of the answer's length\n"
           "  --seed N                 seed of the fault draws (default 1); the same seed gives\n"
           "                           the same faults for the same requests\n"
           "  --stats FILE             on exit, write per instrument one line NUMBER REQUESTS\n"
           "                           SILENCE SHORT BADCHECK EXTRA GARBAGE (tab-separated):\n"
           "                           the requests it answered and how many answers were\n"
           "                           spoilt each way\n"
           "  --verbose, -v            log requests and answers to standard error\n"
           "  --help, -h               this text\n"
           "  --version                the version, then the end\n"
           "\n"
           "Instrument settings are chosen from the number (number mod 4 selects one of four\n"
           "system layouts). Current data carries the local clock, flows that drift smoothly and\n"
           "totals that grow with them.\n"
           "\n"
           "Stops on SIGTERM or SIGINT. Exit codes: 0 stopped normally, 1 the line could not\n"
           "be set up, 2 usage error.\n"
           "\n"
           "Example:\n"
           "  tav847-sim --link /tmp/tav-line --instrument ТАВ-913.M:7 --instrument ТАВ-914.R:12\n";
}

}  // namespace tav::sim
