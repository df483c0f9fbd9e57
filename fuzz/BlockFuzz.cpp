// Feeds arbitrary bytes to every block decoder of every model: composing the variable lists,
// storing settings values and decoding current data must never crash, never write outside the
// value block and never leave a value that is not a finite number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "poll/CurrentBlock.h"
#include "poll/SettingsBlock.h"
#include "poll/VarValues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    if (size < 2) {
        return 0;
    }
    // The first byte picks the model, the second a branch; the rest is the block.
    static const char* kModels[] = {"ТАВ-913.M",  "ТАВ-914.R", "ТАВ-913",
                                    "ТАВ-913.AP", "ТАВ-951",   "Уровнемер-936"};
    const char* model = kModels[data[0] % 6];
    const int branch = data[1] % 4 * 100;
    std::vector<std::uint8_t> block(data + 2, data + size);

    composeVariableLists(model, block);

    VarValues values;
    values.resize(300);
    Reports reports;
    const DecodedModel decoded = decodedModelOf(model);
    storeSettingsValues(decoded, block, branch, 7, values, reports);
    const std::array<std::string, 4> texts = {"q1 t1 P1", "t2 P2", "", "t3"};
    decodeCurrentData(decoded, block, branch, 7, texts, values, reports);
    for (std::size_t id = 0; id < values.size(); ++id) {
        const double v = *values.read(static_cast<long long>(id));
        if (!std::isfinite(v)) {
            std::abort();
        }
    }
    return 0;
}
