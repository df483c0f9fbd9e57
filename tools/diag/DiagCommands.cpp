/*
 * Runs the tav847-diag commands. run picks the command by the first argument and parses the rest
 * into Options: --name VALUE pairs, flags and positional words. request prints a built request in
 * hex. decode reads a captured block file, checks its length and any trailing check byte, and
 * decodes it into a RecordingTarget so slots print in first-write order. lists prints the
 * variable-list entries a settings block gives. Problems are thrown as UsageError or BlockError,
 * which run turns into exit codes 2 and 1.
 */
#include "tools/diag/DiagCommands.h"

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "common/IniFile.h"
#include "common/TextCodec.h"
#include "platform/Files.h"
#include "poll/CurrentBlock.h"
#include "poll/Protocol.h"
#include "poll/SettingsBlock.h"
#include "poll/SlotCatalogue.h"
#include "poll/VarValues.h"

namespace tav::diag {

namespace {

// Exit codes returned by run; only kUsage also reprints the usage text.
constexpr int kDone = 0;
constexpr int kBadBlock = 1;
constexpr int kUsage = 2;

// Thrown for wrong arguments; run prints its text and then the usage, and returns 2.
struct UsageError {
    std::string text;
};

// Thrown for a file or block that cannot be read or fails its checks; run prints only its text and
// returns 1.
struct BlockError {
    std::string text;
};

// Options of the form --name VALUE and --flag, and the positional arguments.
struct Options {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    // True when the option was given in either form, with a value or as a flag.
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    // Throws when the option is absent, so callers that allow it to be missing test has first.
    std::string value(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) {
            throw UsageError{"missing option --" + name};
        }
        return it->second;
    }
    // Rejects text that is blank or that parseInteger cannot read, so an empty value never passes
    // as a number.
    int integer(const std::string& name) const {
        const std::string text = value(name);
        auto parsed = IniFile::parseInteger(text);
        if (!parsed || isBlank(text)) {
            throw UsageError{"--" + name + " needs an integer, not '" + text + "'"};
        }
        return *parsed;
    }
};

// Scans args from index from. A word that does not start with "--", or a bare "--", is positional.
// A value option always takes the next argument, even one starting with "--", and a repeat
// overwrites the earlier value. Any other --name throws. For example, {decode, --model, TAV-913.M,
// --current, f.bin} from 1 gives values {model}, flags {current} and positional {f.bin}.
Options parse(const std::vector<std::string>& args, std::size_t from,
              const std::set<std::string>& valueOptions, const std::set<std::string>& flagOptions) {
    Options o;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            const std::string name = a.substr(2);
            if (valueOptions.count(name)) {
                if (i + 1 >= args.size()) {
                    throw UsageError{"option " + a + " needs a value"};
                }
                o.values[name] = args[++i];
            } else if (flagOptions.count(name)) {
                o.flags.insert(name);
            } else {
                throw UsageError{"unknown option " + a};
            }
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

RequestKind kindOf(const Options& o) {
    const bool settings = o.flags.count("settings") > 0;
    const bool current = o.flags.count("current") > 0;
    // Equal flags mean both or neither were given, and both cases are rejected alike.
    if (settings == current) {
        throw UsageError{"give exactly one of --settings and --current"};
    }
    return settings ? RequestKind::Settings : RequestKind::Current;
}

std::string onlyFile(const Options& o) {
    if (o.positional.size() != 1) {
        throw UsageError{"give exactly one block file"};
    }
    return o.positional.front();
}

// The block of a file: the block alone, or the block and its check byte (verified).
std::vector<std::uint8_t> readBlock(const std::string& path, RequestKind kind) {
    std::string bytes;
    if (auto error = readWholeFile(path, bytes)) {
        throw BlockError{"cannot read " + path + ": " + *error};
    }
    // Only two sizes pass: the block length alone, or one more byte for the check byte.
    const std::size_t length = blockLength(kind);
    if (bytes.size() != length && bytes.size() != length + 1) {
        throw BlockError{path + " holds " + std::to_string(bytes.size()) + " bytes; a " +
                         (kind == RequestKind::Settings ? "settings" : "current-data") +
                         " block has " + std::to_string(length) + " (or " +
                         std::to_string(length + 1) + " with its check byte)"};
    }
    // Copies just the block; a trailing byte, if present, is checked below and not returned.
    std::vector<std::uint8_t> block(bytes.begin(), bytes.begin() + length);
    if (bytes.size() == length + 1) {
        // The check byte is recomputed from the block and must equal the file's last byte.
        const std::uint8_t expected = checkByte(block);
        const auto actual = static_cast<std::uint8_t>(bytes.back());
        if (expected != actual) {
            // 96 bytes holds the fixed text with its two two-digit hex values.
            char text[96];
            std::snprintf(text, sizeof text,
                          "wrong check byte: the block gives %02X, the file has %02X", expected,
                          actual);
            throw BlockError{text};
        }
    }
    return block;
}

// A value target that remembers the order in which identifiers were first written.
class RecordingTarget final : public ValueTarget {
public:
    explicit RecordingTarget(std::size_t size) { values_.resize(size); }
    std::optional<double> read(long long id) const override { return values_.read(id); }
    // When values_ refuses the write, the id is not recorded and false is passed on.
    bool write(long long id, double value) override {
        if (!values_.write(id, value)) {
            return false;
        }
        // set::insert reports whether the id is new, so a slot written again keeps its first
        // position; for example, writes to 105, 101, 105 give the order 105, 101.
        if (seen_.insert(id).second) {
            order_.push_back(id);
        }
        return true;
    }
    const std::vector<long long>& order() const { return order_; }

private:
    VarValues values_;
    std::set<long long> seen_;
    std::vector<long long> order_;
};

// Prints each byte as two uppercase hex digits separated by single spaces; hex holds two digits
// and the terminator.
int request(const Options& o, std::ostream& out) {
    const Request r = buildRequest(kindOf(o), modelText(o.value("model")), o.integer("number"));
    for (std::size_t i = 0; i < r.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", r[i]);
        out << (i ? " " : "") << hex;
    }
    out << "\n";
    return kDone;
}

// Reads keys "Система №1" to "Система №4" from section [number]. Each text is what follows the
// first '*', trimmed, or the whole value when there is no '*'. Missing keys leave empty strings. A
// missing file or a load error is a BlockError.
std::array<std::string, 4> systemTexts(const std::string& opcVarPath, int number) {
    std::array<std::string, 4> texts;
    if (!fileExists(opcVarPath)) {
        throw BlockError{"cannot read " + opcVarPath + ": no such file"};
    }
    std::string error;
    const IniFile ini = IniFileStore(opcVarPath).load(&error);
    if (!error.empty()) {
        throw BlockError{"cannot read " + opcVarPath + ": " + error};
    }
    for (int n = 1; n <= 4; ++n) {
        if (auto v = ini.value(std::to_string(number), "Система №" + std::to_string(n))) {
            const auto star = v->find('*');
            texts[n - 1] = trim(star == std::string::npos ? *v : v->substr(star + 1));
        }
    }
    return texts;
}

int decode(const Options& o, std::ostream& out, std::ostream& err) {
    const std::string model = modelText(o.value("model"));
    const DecodedModel decoded = decodedModelOf(model);
    if (decoded == DecodedModel::None) {
        throw UsageError{"no decoder for the model " + model + " (only ТАВ-913.M and ТАВ-914.R)"};
    }
    const RequestKind kind = kindOf(o);
    // Slots are written at branch plus their index, which is why the target below holds branch +
    // 100 values.
    const int branch = o.integer("branch");
    if (branch < 0 || branch > 1000000) {
        throw UsageError{"--branch must lie between 0 and 1000000"};
    }
    // Without --number the decoders get 0.
    const int number = o.has("number") ? o.integer("number") : 0;
    if (o.has("opcvar") && !o.has("number")) {
        throw UsageError{"--opcvar needs --number (the section of the instrument)"};
    }
    std::array<std::string, 4> texts;
    // System texts are read only for ТАВ-913.M current data; in every other case the decoder gets
    // four empty texts.
    if (o.has("opcvar") && decoded == DecodedModel::Tav913M && kind == RequestKind::Current) {
        texts = systemTexts(o.value("opcvar"), number);
    }
    const auto block = readBlock(onlyFile(o), kind);
    RecordingTarget target(static_cast<std::size_t>(branch) + 100);
    Reports reports;
    if (kind == RequestKind::Settings) {
        storeSettingsValues(decoded, block, branch, number, target, reports);
    } else {
        decodeCurrentData(decoded, block, branch, number, texts, target, reports);
    }
    // Only pane-line reports are shown, on the error stream, so standard output holds only slot
    // lines.
    for (const auto& r : reports) {
        if (r.kind == ReportKind::PaneLine) {
            err << r.text << "\n";
        }
    }
    // Each line gives the id, the slot name at index id - branch, and the value, so with branch
    // 100, id 103 is named as slot 3. %.17g prints enough digits to reproduce the double exactly.
    for (long long id : target.order()) {
        char value[64];
        std::snprintf(value, sizeof value, "%.17g", *target.read(id));
        out << id << "\t" << slotName(decoded, static_cast<int>(id - branch)) << "\t" << value
            << "\n";
    }
    return kDone;
}

int lists(const Options& o, std::ostream& out) {
    const std::string model = modelText(o.value("model"));
    // Called only to reject a missing or non-integer --number; the result is not used.
    o.integer("number");
    auto block = readBlock(onlyFile(o), RequestKind::Settings);
    const VariableLists result = composeVariableLists(model, block);
    // A block that gives no lists becomes a BlockError carrying the decoder's reason.
    if (!result.ok) {
        throw BlockError{result.error};
    }
    for (const auto& e : result.entries) {
        out << e.key << "=" << e.value << "\n";
    }
    return kDone;
}

}  // namespace

// Matches a Latin spelling without regard to case and returns the model text, so "tav-914.r" gives
// ТАВ-914.R. Any other argument, including a model text, comes back unchanged.
std::string modelText(const std::string& argument) {
    static const std::pair<const char*, const char*> kAliases[] = {
        {"TAV-913.M", "ТАВ-913.M"}, {"TAV-914.R", "ТАВ-914.R"}, {"TAV-913.AP", "ТАВ-913.AP"},
        {"TAV-913", "ТАВ-913"},     {"TAV-951", "ТАВ-951"},     {"LEVEL-936", "Уровнемер-936"},
    };
    for (const auto& [latin, text] : kAliases) {
        if (equalsIgnoreCase(argument, latin)) {
            return text;
        }
    }
    return argument;
}

std::string usage() {
    return "Usage:\n"
           "  tav847-diag request --model MODEL --number N (--settings | --current)\n"
           "      Prints the 14 request bytes as hexadecimal pairs.\n"
           "  tav847-diag decode --model MODEL (--settings | --current) --branch B\n"
           "                     [--number N] [--opcvar FILE] BLOCKFILE\n"
           "      Decodes a captured block (alone, or followed by its check byte, which is then\n"
           "      verified) into a value block of zeros and prints every slot written, in the\n"
           "      order of its first write: ID<TAB>NAME<TAB>VALUE. Decoder messages go to\n"
           "      standard error. For ТАВ-913.M current data the system texts come from\n"
           "      section [N] of the given OPCVar.Ini.\n"
           "  tav847-diag lists --model MODEL --number N BLOCKFILE\n"
           "      Prints the OPCVar.Ini entries a settings block gives, as KEY=VALUE lines.\n"
           "  tav847-diag tree FILE\n"
           "      Prints a variable tree file: "
           "LEVEL<TAB>CAPTION<TAB>INDEX<TAB>PRTIP<TAB>CHECKSTATE.\n"
           "  tav847-diag tree --write OUT FILE\n"
           "      Builds a variable tree file OUT from lines of that form in FILE.\n"
           "\n"
           "MODEL is the model text (ТАВ-913.M, ТАВ-914.R, ТАВ-913, ТАВ-913.AP, ТАВ-951,\n"
           "Уровнемер-936) or its Latin spelling (TAV-913.M, TAV-914.R, TAV-913, TAV-913.AP,\n"
           "TAV-951, LEVEL-936).\n"
           "Exit codes: 0 done, 1 bad block, check byte or file, 2 wrong arguments.\n"
           "tav847-diag --version prints the version.\n";
}

// Gets the whole argument list, the word "tree" included, and parses it itself.
int runTree(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// An empty list prints the usage to the error stream and returns 2. Help words count only in first
// position; they print the usage to standard output and return 0.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << usage();
        return kUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << usage();
        return kDone;
    }
    try {
        const std::string& command = args[0];
        if (command == "request") {
            return request(parse(args, 1, {"model", "number"}, {"settings", "current"}), out);
        }
        if (command == "decode") {
            return decode(
                parse(args, 1, {"model", "number", "branch", "opcvar"}, {"settings", "current"}),
                out, err);
        }
        if (command == "lists") {
            return lists(parse(args, 1, {"model", "number"}, {}), out);
        }
        if (command == "tree") {
            return runTree(args, out, err);
        }
        // Any other command word becomes a usage error, so it prints the usage and returns 2.
        throw UsageError{"unknown command " + command};
    } catch (const UsageError& e) {
        err << "tav847-diag: " << e.text << "\n\n" << usage();
        return kUsage;
    } catch (const BlockError& e) {
        err << "tav847-diag: " << e.text << "\n";
        return kBadBlock;
    }
}

}  // namespace tav::diag
