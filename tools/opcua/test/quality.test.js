'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { StatusCodes } = require('node-opcua');
const { statusFromQuality, statusFromReadError, statusFromWriteError } = require('../lib/quality');

// DA quality -> UA status code name and limit bits (0 none, 1 low, 2 high, 3 constant).
const QUALITIES = [
    [0xc0, 'Good', 0], [0xd8, 'GoodLocalOverride', 0], [0x40, 'Uncertain', 0],
    [0x44, 'UncertainLastUsableValue', 0], [0x50, 'UncertainSensorNotAccurate', 0],
    [0x54, 'UncertainEngineeringUnitsExceeded', 0], [0x58, 'UncertainSubNormal', 0],
    [0x00, 'Bad', 0], [0x04, 'BadConfigurationError', 0], [0x08, 'BadNotConnected', 0],
    [0x0c, 'BadDeviceFailure', 0], [0x10, 'BadSensorFailure', 0], [0x14, 'BadOutOfService', 0],
    [0x18, 'BadNoCommunication', 0], [0x1c, 'BadOutOfService', 0], [0x20, 'BadWaitingForInitialData', 0],
    [0xc1, 'Good', 1], [0x56, 'UncertainEngineeringUnitsExceeded', 2], [0x17, 'BadOutOfService', 3],
    [0x80c0, 'Good', 0], // the vendor byte is dropped
    [0xc4, 'Good', 0], [0x48, 'Uncertain', 0], [0x24, 'Bad', 0], // sub-states without a code: the main quality
];

for (const [quality, name, limit] of QUALITIES) {
    test(`quality 0x${quality.toString(16)} is ${name}${limit ? ` with limit ${limit}` : ''}`, () => {
        const s = statusFromQuality(quality);
        assert.equal(s.name.split('#')[0], name);
        assert.equal((s.value >> 8) & 3, limit);
        assert.equal((s.value & 0xffff0000) >>> 0, StatusCodes[name].value);
    });
}

const READ_ERRORS = [
    [0, 'Good'], [0xc0040006 | 0, 'BadNotReadable'], [0xc0040001 | 0, 'BadNodeIdUnknown'],
    [0xc0040007 | 0, 'BadNodeIdUnknown'], [0x8007000e | 0, 'BadOutOfMemory'], [0x80004005 | 0, 'BadUnexpectedError'],
];
const WRITE_ERRORS = [
    [0, 'Good'], [0xc0040006 | 0, 'BadNotWritable'], [0xc0040004 | 0, 'BadTypeMismatch'],
    [0x80020005 | 0, 'BadTypeMismatch'], [0xc004000b | 0, 'BadOutOfRange'], [0xc0040001 | 0, 'BadNodeIdUnknown'],
    [0x0004000e, 'GoodClamped'], [0x80004005 | 0, 'BadUnexpectedError'],
];
for (const [hr, name] of READ_ERRORS) {
    test(`read error 0x${(hr >>> 0).toString(16)} is ${name}`, () => assert.equal(statusFromReadError(hr), StatusCodes[name]));
}
for (const [hr, name] of WRITE_ERRORS) {
    test(`write error 0x${(hr >>> 0).toString(16)} is ${name}`, () => assert.equal(statusFromWriteError(hr), StatusCodes[name]));
}
