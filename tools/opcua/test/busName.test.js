'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { busNameForProgID } = require('../lib/daClient');

const NAMES = [
    ['TAV847_OPCServer.DA2.1', 'org.tav847.OPC.TAV847_OPCServer.DA2._1'],
    ['Vendor-X.Server.2', 'org.tav847.OPC.Vendor_X.Server._2'],
    ['A..B', 'org.tav847.OPC.A._.B'],
    ['Сервер.1', 'org.tav847.OPC.______._1'],
];
for (const [progID, busName] of NAMES) {
    test(`${progID} is on the bus as ${busName}`, () => assert.equal(busNameForProgID(progID), busName));
}
