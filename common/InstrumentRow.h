#pragma once

#include <string>

namespace tav {

// One row of the instrument table SettS. NULL columns read as empty texts and zeros.
struct InstrumentRow {
    long long cod = 0;
    std::string grName;
    std::string prName;
    int prNum = 0;
    std::string prTip;
    std::string spConn;
    int branch = 0;
    int uModem = 0;
    std::string telef;
    int kolP = 0;
    std::string pNum;
    std::string pSkor;
    std::string pStB;
    std::string pBiD;
    std::string pKontr;
    std::string pEvents;  // parity, whatever the column's name says
    std::string rsTip;
    int timeKm = 0;
    int toUse = 0;
    int zWriteB = 0;
    int zReadB = 0;
    bool prTipIsNull = false;  // the key (PrNum, PrTip) may hold NULL in rows written elsewhere
};

}  // namespace tav
