/*
 * Handles each handover from a poll thread on the main thread and picks one of three paths from
 * the thread's record: a port event, a message to show, or a verified answer to decode. Output
 * goes through PollOutput, values go through VarValues and the device table snapshot, and
 * instrument states go through the thread's health entries via moveState. Failure marks are
 * written as 1.0 into the instrument's item identifiers. Decoder reports are collected first and
 * replayed after decoding, so an output error never interrupts a decode.
 */
#include "poll/ShowData.h"

#include <exception>

#include "poll/CurrentBlock.h"
#include "poll/SettingsBlock.h"

namespace tav {

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Looks the instrument up in the current table snapshot and does nothing when it has no decoded
// entry. For ТАВ-913.M it raises slots 90 to 94 (eNoAnswer and Er11 to Er41 in its slot table).
// For any other model it raises slots 79 and 50 (eNoAnswer and eAll in the ТАВ-914.R table). With
// Branch 1000, a ТАВ-913.M gets items 1090 to 1094.
void setFailureMarks(std::int32_t number, const std::string& model, ShowDataContext& c) {
    const auto table = c.devices.snapshot();
    const TDevVar* entry = table->decodedEntry(number, model);
    if (!entry) {
        return;
    }
    const int slots913[] = {90, 91, 92, 93, 94};
    const int slots914[] = {79, 50};
    if (decodedModelOf(entry->PrTip) == DecodedModel::Tav913M) {
        for (int s : slots913) {
            c.values.write(entry->Branch + s, 1.0);
        }
    } else {
        for (int s : slots914) {
            c.values.write(entry->Branch + s, 1.0);
        }
    }
}

// Moves instrument i's state; a change between good and failing is said in one line.
void moveState(TDataRead& t, std::size_t i, InstrumentState next, ShowDataContext& c) {
    InstrumentHealth* h = t.health(i);
    if (!h || !t.movesStates()) {
        return;
    }
    const InstrumentState was = h->currentState();
    // hasValue is raised on every good result, even when the state does not change.
    if (next == InstrumentState::Good) {
        h->hasValue.store(true, std::memory_order_relaxed);
    }
    if (was == next) {
        return;
    }
    h->state.store(static_cast<int>(next), std::memory_order_relaxed);
    const char* line = nullptr;
    // Only these two transitions produce a line; Waiting to Good, or any move into
    // PortUnavailable, changes the state silently.
    if (was == InstrumentState::Good && next == InstrumentState::Failing) {
        line = "Связь с прибором потеряна";
    } else if (next == InstrumentState::Good &&
               (was == InstrumentState::Failing || was == InstrumentState::PortUnavailable)) {
        line = "Связь с прибором восстановлена";
    }
    if (line) {
        // A failing result line is dropped; the state has already moved.
        try {
            c.output.resultLine(t.PrNum[i], line);
        } catch (const std::exception&) {
        }
    }
}

// Only pane and log reports are replayed, in their order; any other kind is skipped.
void replay(const Reports& reports, PollOutput& output) {
    for (const auto& r : reports) {
        if (r.kind == ReportKind::PaneLine) {
            output.paneLine(r.text);
        } else if (r.kind == ReportKind::LogLine) {
            output.logLine(r.text);
        }
    }
}

}  // namespace

void ShowData(TDataRead& t, ShowDataContext& c) {
    if (t.PortEvent != TDataRead::PortEventKind::None) {
        if (!t.PortMsg.empty()) {
            try {
                c.output.paneLine(t.PortMsg);
                // The log copy gets a leading space, because the run log puts the text directly
                // after the time.
                c.output.logLine(" " + t.PortMsg);
            } catch (const std::exception&) {
            }
        }
        // A port that is gone fails every instrument on it, as a missing answer does.
        const bool lost = t.PortEvent == TDataRead::PortEventKind::Lost;
        for (std::size_t i = 0; i < t.instrumentCount(); ++i) {
            if (lost) {
                setFailureMarks(t.PrNum[i], t.PrTip[i], c);
            }
            // A port that comes back sets every instrument to Waiting; no answer was read, so this
            // path returns without decoding.
            moveState(t, i, lost ? InstrumentState::PortUnavailable : InstrumentState::Waiting, c);
        }
        return;
    }
    if (t.ShowMsg) {
        try {
            c.output.resultLine(t.CurPrNum, t.MsgText());
            if (!t.ErrText().empty()) {
                c.output.resultLine(t.CurPrNum, t.ErrText());
            }
            // These three texts mark a failed exchange; any other message is only shown.
            if (contains(t.MsgText(), "Нет ответа от прибора") ||
                contains(t.MsgText(), "Потеряна часть ответа") ||
                contains(t.MsgText(), "Ошибка CRC")) {
                setFailureMarks(t.CurPrNum, t.CurPrTip, c);
                if (t.CurIdx >= 0) {
                    moveState(t, static_cast<std::size_t>(t.CurIdx), InstrumentState::Failing, c);
                }
            }
        } catch (const std::exception&) {
            // The lines could not be written; the buffer holds no verified answer, so nothing
            // is decoded either.
            return;
        }
        // Reached only when every line was written; after a write failure ShowMsg stays set.
        t.ShowMsg = false;
        return;
    }
    if (t.ShowSetMsg) {
        try {
            c.output.resultLine(t.CurPrNum, t.MsgText());
            // The settings report is cleared only after it was written, so a failing write leaves
            // it set.
            t.ShowSetMsg = false;
            t.MsgText().clear();
        } catch (const std::exception&) {
        }
    }
    // A verified answer: the link is good, whether or not its values are published.
    if (t.CurIdx >= 0) {
        moveState(t, static_cast<std::size_t>(t.CurIdx), InstrumentState::Good, c);
    }
    if (c.values.empty()) {
        return;
    }
    const auto table = c.devices.snapshot();
    if (table->DevVars.empty()) {
        return;
    }
    // With onlyActiveVar set, instruments that the table does not mark active are not decoded.
    if (c.onlyActiveVar.load() && !table->isActive(t.CurPrNum, t.CurPrTip)) {
        return;
    }
    const TDevVar* entry = table->decodedEntry(t.CurPrNum, t.CurPrTip);
    if (!entry) {
        return;
    }
    const DecodedModel model = decodedModelOf(entry->PrTip);
    Reports reports;
    // During a settings run or cycle the buffer holds a settings block; otherwise it holds current
    // data.
    if (t.SetRun || t.SetCycle) {
        storeSettingsValues(model, t.exchange().RxBuf, entry->Branch, t.CurPrNum, c.values,
                            reports);
    } else {
        decodeCurrentData(model, t.exchange().RxBuf, entry->Branch, t.CurPrNum, entry->SysVars,
                          c.values, reports);
    }
    try {
        replay(reports, c.output);
    } catch (const std::exception&) {
    }
}

}  // namespace tav
