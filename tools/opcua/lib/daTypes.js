'use strict';
// Values between the server's D-Bus VARIANTs and OPC UA: canonical types, values, time stamps.
//
// On D-Bus a VARIANT is a D-Bus variant: VT_I2 n, VT_I4 i, VT_R8 d, VT_BSTR s, VT_BOOL b, VT_UI1 y,
// VT_UI2 q, VT_UI4 u, VT_I8 x, VT_UI8 t; other kinds a struct starting with the VARTYPE: (q)
// empty/null, (qd) R4/DATE, (qn) I1, (qx) CY, (qi) ERROR/INT, (qu) UINT. Types follow the OPC
// Foundation's table for a COM DA server wrapped for UA (VT_DATE stays a Double).
const { DataType, Variant } = require('node-opcua');
const { Variant: DBusVariant } = require('dbus-next');

const VT = {
    EMPTY: 0, NULL: 1, I2: 2, I4: 3, R4: 4, R8: 5, CY: 6, DATE: 7, BSTR: 8, ERROR: 10, BOOL: 11,
    I1: 16, UI1: 17, UI2: 18, UI4: 19, I8: 20, UI8: 21, INT: 22, UINT: 23,
};

// Canonical VARTYPE -> UA DataType. VT_EMPTY (any type) is BaseDataType: the value decides.
const DATA_TYPES = new Map([
    [VT.I2, DataType.Int16], [VT.I4, DataType.Int32], [VT.R4, DataType.Float], [VT.R8, DataType.Double],
    [VT.CY, DataType.Double], [VT.DATE, DataType.Double], [VT.BSTR, DataType.String],
    [VT.ERROR, DataType.Int32], [VT.BOOL, DataType.Boolean], [VT.I1, DataType.SByte],
    [VT.UI1, DataType.Byte], [VT.UI2, DataType.UInt16], [VT.UI4, DataType.UInt32],
    [VT.I8, DataType.Int64], [VT.UI8, DataType.UInt64], [VT.INT, DataType.Int32], [VT.UINT, DataType.UInt32],
]);

// The UA DataType of a canonical VARTYPE, or null for "any" (VT_EMPTY and kinds without a UA type).
function dataTypeOf(vt) {
    return DATA_TYPES.get(vt) ?? null;
}

// node-opcua carries 64-bit integers as [high, low] pairs of 32-bit words.
function toHighLow(big, signed) {
    const u = BigInt.asUintN(64, BigInt(big));
    const high = Number(u >> 32n);
    const low = Number(u & 0xffffffffn);
    return [signed ? high | 0 : high, low];
}

function fromHighLow(pair, signed) {
    if (typeof pair === 'bigint') return pair;
    if (typeof pair === 'number') return BigInt(pair);
    const u = (BigInt(pair[0] >>> 0) << 32n) | BigInt(pair[1] >>> 0);
    return signed ? BigInt.asIntN(64, u) : u;
}

// A D-Bus VARIANT as { dataType, value } for a UA Variant; an empty or unknown VARIANT is Null.
function fromDBus(v) {
    const value = v.value;
    switch (v.signature) {
        case 'd': return { dataType: DataType.Double, value };
        case 'i': return { dataType: DataType.Int32, value };
        case 'n': return { dataType: DataType.Int16, value };
        case 's': return { dataType: DataType.String, value };
        case 'b': return { dataType: DataType.Boolean, value };
        case 'y': return { dataType: DataType.Byte, value };
        case 'q': return { dataType: DataType.UInt16, value };
        case 'u': return { dataType: DataType.UInt32, value };
        case 'x': return { dataType: DataType.Int64, value: toHighLow(value, true) };
        case 't': return { dataType: DataType.UInt64, value: toHighLow(value, false) };
        case '(qd)': return { dataType: value[0] === VT.R4 ? DataType.Float : DataType.Double, value: value[1] };
        case '(qn)': return { dataType: DataType.SByte, value: value[1] };
        case '(qx)': return { dataType: DataType.Double, value: Number(BigInt(value[1])) / 10000 };
        case '(qi)': return { dataType: DataType.Int32, value: value[1] };
        case '(qu)': return { dataType: DataType.UInt32, value: value[1] };
        default: return { dataType: DataType.Null, value: null };
    }
}

// A UA Variant as the D-Bus VARIANT of that kind; null when it has no DA form (arrays, structures).
function toDBus(variant) {
    if (!(variant instanceof Variant) || variant.arrayType !== 0 /* Scalar */) return null;
    const v = variant.value;
    switch (variant.dataType) {
        case DataType.Double: return new DBusVariant('d', v);
        case DataType.Float: return new DBusVariant('(qd)', [VT.R4, v]);
        case DataType.Int32: return new DBusVariant('i', v);
        case DataType.Int16: return new DBusVariant('n', v);
        case DataType.SByte: return new DBusVariant('(qn)', [VT.I1, v]);
        case DataType.Byte: return new DBusVariant('y', v);
        case DataType.UInt16: return new DBusVariant('q', v);
        case DataType.UInt32: return new DBusVariant('u', v);
        case DataType.Int64: return new DBusVariant('x', fromHighLow(v, true));
        case DataType.UInt64: return new DBusVariant('t', fromHighLow(v, false));
        case DataType.Boolean: return new DBusVariant('b', !!v);
        case DataType.String: return new DBusVariant('s', v ?? '');
        default: return null;
    }
}

// FILETIME (100 ns ticks since 1601 UTC, a BigInt) -> Date; 0 (never stamped) -> null.
const UNIX_EPOCH_TICKS = 116444736000000000n;
function fileTimeToDate(ticks) {
    const t = BigInt(ticks);
    if (t === 0n) return null;
    return new Date(Number((t - UNIX_EPOCH_TICKS) / 10000n));
}

function dateToFileTime(date) {
    return BigInt(date.getTime()) * 10000n + UNIX_EPOCH_TICKS;
}

module.exports = { VT, dataTypeOf, fromDBus, toDBus, fileTimeToDate, dateToFileTime };
