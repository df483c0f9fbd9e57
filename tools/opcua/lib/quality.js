'use strict';
// OPC DA qualities and result codes as OPC UA status codes, by the OPC Foundation's published
// mapping of a COM DA server wrapped for UA: the quality's QQSSSS part chooses the code, its
// limit bits (LL) become the status code's limit bits, the vendor byte is dropped.
const { StatusCodes, StatusCode } = require('node-opcua');

// QQSSSS (quality & 0xFC) -> status code.
const QUALITY_CODES = new Map([
    [0xc0, StatusCodes.Good], // GOOD
    [0xd8, StatusCodes.GoodLocalOverride], // LOCAL_OVERRIDE
    [0x40, StatusCodes.Uncertain], // UNCERTAIN
    [0x44, StatusCodes.UncertainLastUsableValue], // LAST_USABLE
    [0x50, StatusCodes.UncertainSensorNotAccurate], // SENSOR_CAL
    [0x54, StatusCodes.UncertainEngineeringUnitsExceeded], // EGU_EXCEEDED
    [0x58, StatusCodes.UncertainSubNormal], // SUB_NORMAL
    [0x00, StatusCodes.Bad], // BAD
    [0x04, StatusCodes.BadConfigurationError], // CONFIG_ERROR
    [0x08, StatusCodes.BadNotConnected], // NOT_CONNECTED
    [0x0c, StatusCodes.BadDeviceFailure], // DEVICE_FAILURE
    [0x10, StatusCodes.BadSensorFailure], // SENSOR_FAILURE
    [0x14, StatusCodes.BadOutOfService], // LAST_KNOWN (the published mapping has no code of its own)
    [0x18, StatusCodes.BadNoCommunication], // COMM_FAILURE
    [0x1c, StatusCodes.BadOutOfService], // OUT_OF_SERVICE
    [0x20, StatusCodes.BadWaitingForInitialData], // WAITING_FOR_INITIAL_DATA
]);

const LIMIT_BITS = ['', 'LimitLow', 'LimitHigh', 'LimitConstant'];

// The status code of a DA quality (16 bits). A sub-status the table does not name falls back to
// its main quality (GOOD, UNCERTAIN or BAD).
function statusFromQuality(quality) {
    const q = quality & 0xff;
    let base = QUALITY_CODES.get(q & 0xfc);
    if (!base) {
        const main = q & 0xc0;
        base = main === 0xc0 ? StatusCodes.Good : main === 0x40 ? StatusCodes.Uncertain : StatusCodes.Bad;
    }
    const limit = LIMIT_BITS[q & 0x03];
    return limit ? StatusCode.makeStatusCode(base, `InfoTypeDataValue | ${limit}`) : base;
}

const HR = {
    S_OK: 0,
    S_FALSE: 1,
    E_FAIL: 0x80004005 | 0,
    E_OUTOFMEMORY: 0x8007000e | 0,
    E_INVALIDARG: 0x80070057 | 0,
    E_ACCESSDENIED: 0x80070005 | 0,
    DISP_E_TYPEMISMATCH: 0x80020005 | 0,
    DISP_E_OVERFLOW: 0x8002000a | 0,
    OPC_E_INVALIDHANDLE: 0xc0040001 | 0,
    OPC_E_BADTYPE: 0xc0040004 | 0,
    OPC_E_BADRIGHTS: 0xc0040006 | 0,
    OPC_E_UNKNOWNITEMID: 0xc0040007 | 0,
    OPC_E_INVALIDITEMID: 0xc0040008 | 0,
    OPC_E_RANGE: 0xc004000b | 0,
    OPC_E_INVALID_PID: 0xc0040203 | 0,
    OPC_E_NOTSUPPORTED: 0xc0040406 | 0,
    OPC_S_CLAMP: 0x0004000e,
};

// Per-item errors of a synchronous read.
const READ_ERRORS = new Map([
    [HR.OPC_E_BADRIGHTS, StatusCodes.BadNotReadable],
    [HR.E_OUTOFMEMORY, StatusCodes.BadOutOfMemory],
    [HR.OPC_E_INVALIDHANDLE, StatusCodes.BadNodeIdUnknown],
    [HR.OPC_E_UNKNOWNITEMID, StatusCodes.BadNodeIdUnknown],
    [HR.OPC_E_INVALIDITEMID, StatusCodes.BadNodeIdInvalid],
    [HR.OPC_E_INVALID_PID, StatusCodes.BadAttributeIdInvalid],
    [HR.E_ACCESSDENIED, StatusCodes.BadOutOfService],
]);

// Per-item errors of a synchronous write.
const WRITE_ERRORS = new Map([
    [HR.OPC_E_BADRIGHTS, StatusCodes.BadNotWritable],
    [HR.DISP_E_TYPEMISMATCH, StatusCodes.BadTypeMismatch],
    [HR.OPC_E_BADTYPE, StatusCodes.BadTypeMismatch],
    [HR.OPC_E_RANGE, StatusCodes.BadOutOfRange],
    [HR.DISP_E_OVERFLOW, StatusCodes.BadOutOfRange],
    [HR.E_OUTOFMEMORY, StatusCodes.BadOutOfMemory],
    [HR.OPC_E_INVALIDHANDLE, StatusCodes.BadNodeIdUnknown],
    [HR.OPC_E_UNKNOWNITEMID, StatusCodes.BadNodeIdUnknown],
    [HR.OPC_E_INVALIDITEMID, StatusCodes.BadNodeIdInvalid],
    [HR.OPC_E_INVALID_PID, StatusCodes.BadNodeIdInvalid],
    [HR.OPC_E_NOTSUPPORTED, StatusCodes.BadWriteNotSupported],
    [HR.OPC_S_CLAMP, StatusCodes.GoodClamped],
]);

function statusFromReadError(hr) {
    if (hr === HR.S_OK) return StatusCodes.Good;
    return READ_ERRORS.get(hr | 0) || StatusCodes.BadUnexpectedError;
}

function statusFromWriteError(hr) {
    if (hr === HR.S_OK) return StatusCodes.Good;
    return WRITE_ERRORS.get(hr | 0) || StatusCodes.BadUnexpectedError;
}

function hresultText(hr) {
    return '0x' + ((hr >>> 0).toString(16).toUpperCase().padStart(8, '0'));
}

module.exports = { statusFromQuality, statusFromReadError, statusFromWriteError, hresultText, HR };
