/*
 * Implements the tree command of tav847-diag in two directions. It either loads a tree file and
 * prints each node as a tab-separated outline line, or reads such an outline from a text file,
 * rebuilds the tree and saves it as a tree file. The printed columns follow the order the outline
 * reader expects: level, caption, index, PrTip and check state.
 */
#include <ostream>
#include <sstream>

#include "common/IniFile.h"
#include "common/TextCodec.h"
#include "platform/Files.h"
#include "publish/TreeFile.h"
#include "tools/diag/DiagCommands.h"

namespace tav::diag {

namespace {

void printTree(const VariableTree& tree, std::ostream& out) {
    tree.forEach([&](const TreeNode& n) {
        out << n.level() << "\t" << n.data.Caption << "\t" << n.data.Index << "\t" << n.data.PrTip
            << "\t" << static_cast<int>(n.checkState) << "\n";
    });
}

// Splits on every tab and keeps empty fields: "a\t\tb" gives a, an empty field and b, and a line
// without tabs gives one field.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Builds a tree from outline lines; returns the error text of the first bad line.
std::optional<std::string> treeFromOutline(const std::string& text, VariableTree& tree) {
    std::istringstream in(text);
    std::string line;
    std::vector<TreeNode*> path;  // the last node of each level
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // Strips the carriage return of CRLF line ends so it does not end up in the last field.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (isBlank(line)) {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        const auto f = splitTabs(line);
        if (f.size() != 5) {
            return where + "expected LEVEL, CAPTION, INDEX, PRTIP and CHECKSTATE separated by tabs";
        }
        const auto level = IniFile::parseInteger(f[0]);
        const auto index = IniFile::parseInteger(f[2]);
        const auto check = IniFile::parseInteger(f[4]);
        // A level may be at most one deeper than the line before. After lines at levels 0 and 1
        // the path holds two nodes, so level 2 is accepted and level 3 is rejected.
        if (!level || *level < 0 || *level > static_cast<int>(path.size())) {
            return where + "level " + f[0] + " does not follow the line before";
        }
        if (!index || isBlank(f[2])) {
            return where + "INDEX must be an integer";
        }
        if (!check || *check < 0 || *check > 5) {
            return where + "CHECKSTATE must be 0 to 5";
        }
        // Cutting the path back to the level makes path.back() the parent. For a level-1 line
        // after a level-2 line, the path shrinks to the level-0 node.
        path.resize(*level);
        TVSTRecord record{f[1], *index, f[3]};
        TreeNode& node = *level == 0 ? tree.addTopLevel(record) : path.back()->addChild(record);
        // Only level-4 nodes get a check box; the check state of other lines is validated but
        // dropped.
        if (*level == 4) {
            node.checkType = CheckType::CheckBox;
            node.checkState = static_cast<CheckState>(*check);
        }
        path.push_back(&node);
    }
    return std::nullopt;
}

}  // namespace

int runTree(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The tree is printed even when loading reports an error, and the error text follows it.
    if (args.size() == 2 && args[1].rfind("--", 0) != 0) {
        VariableTree tree;
        const auto error = loadTreeFile(args[1], tree);
        printTree(tree, out);
        if (error) {
            err << *error << "\n";
            return 1;
        }
        return 0;
    }
    if (args.size() == 4 && args[1] == "--write") {
        std::string text;
        if (auto error = readWholeFile(args[3], text)) {
            err << "tav847-diag: cannot read " << args[3] << ": " << *error << "\n";
            return 1;
        }
        VariableTree tree;
        if (auto error = treeFromOutline(decodeTextFile(text), tree)) {
            err << "tav847-diag: " << args[3] << ", " << *error << "\n";
            return 1;
        }
        if (auto error = saveTreeFile(tree, args[2])) {
            err << "tav847-diag: cannot write " << args[2] << ": " << *error << "\n";
            return 1;
        }
        return 0;
    }
    err << "tav847-diag: tree takes FILE, or --write OUT FILE\n\n" << usage();
    return 2;
}

}  // namespace tav::diag
