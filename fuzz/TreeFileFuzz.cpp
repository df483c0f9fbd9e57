// Feeds arbitrary bytes to the variable tree file reader: it must never crash, and whatever it
// reads must save and load back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "publish/TreeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    VariableTree tree;
    const auto error = loadTreeFromBytes({reinterpret_cast<const char*>(data), size}, tree);
    if (!error) {
        const std::string saved = saveTreeToBytes(tree);
        VariableTree again;
        if (loadTreeFromBytes(saved, again) || saveTreeToBytes(again) != saved) {
            std::abort();
        }
    }
    return 0;
}
