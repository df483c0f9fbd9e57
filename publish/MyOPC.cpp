#include "publish/MyOPC.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "com/DateTime.h"
#include "opc/uMessageDlg.h"

namespace tav {

namespace {

std::string outsideText(std::int32_t id) {
    return "item identifier " + std::to_string(id) + " lies outside the value block";
}

bool sameValue(const Variant& a, const Variant& b) {
    if (a.vt() == VT_R8 && b.vt() == VT_R8 && std::isnan(a.raw().dblVal) &&
        std::isnan(b.raw().dblVal)) {
        return true;
    }
    return a == b;
}

}  // namespace

MyOPC::MyOPC(MyOPCContext context) : context_(std::move(context)) {}

void MyOPC::Bind(sOPC& facade) {
    facade.OnItemRead = [this](sOPCNode& node, const std::string& path, VARTYPE type) {
        MyOPCRead(node, path, type);
    };
    facade.OnItemWrite = [this](sOPCNode& node, const Variant& value, const std::string& path,
                                VARTYPE type) { MyOPCWrite(node, value, path, type); };
    facade.OnInitAddressSpace = [this](sOPC& f) { MyOPCOpen(f); };
}

void MyOPC::paneLine(const std::string& text) const {
    if (context_.mainPaneLine) {
        context_.mainPaneLine(text);
    }
}

void MyOPC::MyOPCOpen(sOPC& facade) {
    try {
        if (context_.openWindowAndStartPolling) {
            context_.openWindowAndStartPolling();
        }
    } catch (const std::exception& e) {
        MessageBoxSync(e.what(), TMsgDlgType::mtError, mbOK, 0);
    } catch (...) {
        MessageBoxSync("unknown error", TMsgDlgType::mtError, mbOK, 0);
    }
    context_.clock.sleepFor(kOpenWait);

    const auto table = context_.registry.snapshot();
    if (table->DevVars.empty()) {
        if (context_.beep) {
            context_.beep();
        }
        return;
    }
    try {
        for (const TDevVar& entry : table->DevVars) {
            const std::string name = branchName(entry);
            if (name.empty()) {
                continue;
            }
            if (entry.Branch <= 0) {
                paneLine("MyOPC: прибор " + std::to_string(entry.PrNum) + " (" + entry.PrTip +
                         ") не опубликован: номер ветви " + std::to_string(entry.Branch));
                continue;
            }
            facade.AddBranch(0, entry.Branch, name);
            context_.clock.sleepFor(kBranchWait);
            const std::size_t count = std::min(entry.VarNames.size(), entry.VarIds.size());
            for (std::size_t j = 0; j < count; ++j) {
                if (entry.VarIds[j] == 0) {
                    continue;
                }
                facade.AddItem(entry.Branch, entry.VarIds[j], entry.VarNames[j], VT_R8,
                               OPC_READABLE | OPC_WRITEABLE);
            }
        }
        paneLine("Variables - init");
        context_.clock.sleepFor(kOpenWait);
    } catch (const std::exception& e) {
        MessageBoxSync(std::string("MyOPC: ") + e.what(), TMsgDlgType::mtError, mbOK, 0);
    }
}

void MyOPC::MyOPCRead(sOPCNode& node, const std::string&, VARTYPE) {
    const auto value = context_.values.read(node.ID);
    if (!value) {
        throw std::out_of_range(outsideText(node.ID));
    }
    Variant fresh(*value);
    if (!node.Value.IsEmpty() && sameValue(fresh, node.Value)) {
        return;
    }
    node.Value.Clear();
    node.TimeStamp = NowAsDate(context_.clock);
    node.Quality = kQualityGood;
    node.Value = std::move(fresh);
}

void MyOPC::MyOPCWrite(sOPCNode& node, const Variant& value, const std::string&, VARTYPE) {
    node.TimeStamp = NowAsDate(context_.clock);
    double number = 0;
    const HRESULT hr = VariantToDouble(value.raw(), number);
    if (Failed(hr)) {
        throw std::invalid_argument("the value cannot be converted to a number (HRESULT " +
                                    std::to_string(static_cast<std::uint32_t>(hr)) + ")");
    }
    if (!context_.values.write(node.ID, number)) {
        throw std::out_of_range(outsideText(node.ID));
    }
    node.Value = value;
}

}  // namespace tav
