'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { DataType, Variant, VariantArrayType } = require('node-opcua');
const { Variant: DBusVariant } = require('dbus-next');
const { VT, dataTypeOf, fromDBus, toDBus, fileTimeToDate, dateToFileTime } = require('../lib/daTypes');

const CANONICAL = [
    [VT.R8, DataType.Double], [VT.R4, DataType.Float], [VT.I4, DataType.Int32], [VT.I2, DataType.Int16],
    [VT.BSTR, DataType.String], [VT.BOOL, DataType.Boolean], [VT.UI1, DataType.Byte], [VT.I1, DataType.SByte],
    [VT.UI2, DataType.UInt16], [VT.UI4, DataType.UInt32], [VT.I8, DataType.Int64], [VT.UI8, DataType.UInt64],
    [VT.DATE, DataType.Double], [VT.EMPTY, null],
];
for (const [vt, dataType] of CANONICAL) {
    test(`canonical type ${vt} is ${dataType === null ? 'any' : DataType[dataType]}`, () => assert.equal(dataTypeOf(vt), dataType));
}

// D-Bus VARIANT -> UA { dataType, value }
const VALUES = [
    [new DBusVariant('d', 12.5), DataType.Double, 12.5],
    [new DBusVariant('i', -7), DataType.Int32, -7],
    [new DBusVariant('n', -3), DataType.Int16, -3],
    [new DBusVariant('s', 'Нет ответа'), DataType.String, 'Нет ответа'],
    [new DBusVariant('b', true), DataType.Boolean, true],
    [new DBusVariant('y', 200), DataType.Byte, 200],
    [new DBusVariant('q', 65535), DataType.UInt16, 65535],
    [new DBusVariant('u', 4000000000), DataType.UInt32, 4000000000],
    [new DBusVariant('x', -2n), DataType.Int64, [-1, 0xfffffffe]],
    [new DBusVariant('t', (1n << 40n) + 5n), DataType.UInt64, [256, 5]],
    [new DBusVariant('(qd)', [VT.R4, 1.5]), DataType.Float, 1.5],
    [new DBusVariant('(qd)', [VT.DATE, 45000.25]), DataType.Double, 45000.25],
    [new DBusVariant('(qn)', [VT.I1, -5]), DataType.SByte, -5],
    [new DBusVariant('(qx)', [VT.CY, 123456n]), DataType.Double, 12.3456],
    [new DBusVariant('(qi)', [VT.INT, 9]), DataType.Int32, 9],
    [new DBusVariant('(qu)', [VT.UINT, 9]), DataType.UInt32, 9],
    [new DBusVariant('(q)', [VT.EMPTY]), DataType.Null, null],
];
for (const [variant, dataType, value] of VALUES) {
    test(`D-Bus ${variant.signature} ${String(variant.value)} is ${DataType[dataType]}`, () => {
        assert.deepEqual(fromDBus(variant), { dataType, value });
    });
}

// UA values written -> the D-Bus VARIANT sent, and back.
const WRITES = [
    [DataType.Double, 2.5, 'd'], [DataType.Float, 0.5, '(qd)'], [DataType.Int32, -1, 'i'], [DataType.Int16, 3, 'n'],
    [DataType.SByte, -4, '(qn)'], [DataType.Byte, 4, 'y'], [DataType.UInt16, 5, 'q'], [DataType.UInt32, 6, 'u'],
    [DataType.Int64, [-1, 0xfffffffe], 'x'], [DataType.UInt64, [256, 5], 't'], [DataType.Boolean, false, 'b'],
    [DataType.String, 'x', 's'],
];
for (const [dataType, value, signature] of WRITES) {
    test(`UA ${DataType[dataType]} is written as D-Bus ${signature} and read back the same`, () => {
        const d = toDBus(new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }));
        assert.equal(d.signature, signature);
        assert.deepEqual(fromDBus(d), { dataType, value });
    });
}

test('arrays and structures have no form on the server', () => {
    assert.equal(toDBus(new Variant({ dataType: DataType.Double, arrayType: 1, value: [1, 2] })), null);
    assert.equal(toDBus(new Variant({ dataType: DataType.ByteString, value: Buffer.from('a') })), null);
});

test('FILETIME ticks become dates to the millisecond, 0 is no time stamp', () => {
    assert.equal(fileTimeToDate(0n), null);
    assert.equal(fileTimeToDate(116444736000000000n).toISOString(), '1970-01-01T00:00:00.000Z');
    const d = new Date('2026-12-12T10:20:30.123Z');
    assert.equal(fileTimeToDate(dateToFileTime(d)).toISOString(), d.toISOString());
    assert.equal(fileTimeToDate(dateToFileTime(d) + 9999n).toISOString(), d.toISOString());
});
