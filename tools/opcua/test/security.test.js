'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { MessageSecurityMode, SecurityPolicy } = require('node-opcua');
const { isLoopback, endpointSecurity } = require('../lib/security');

const LOOPBACK = [['127.0.0.1', true], ['127.1.2.3', true], ['::1', true], ['localhost', true], ['::ffff:127.0.0.1', true],
    ['0.0.0.0', false], ['::', false], ['192.168.1.10', false], ['fe80::1', false], ['plant-gw', false]];
for (const [address, loopback] of LOOPBACK) {
    test(`${address} is ${loopback ? '' : 'not '}loopback`, () => assert.equal(isLoopback(address), loopback));
}

// listen, options -> None offered, anonymous accepted
const ENDPOINTS = [
    ['127.0.0.1', {}, true, true],
    ['127.0.0.1', { anonymous: false }, true, false],
    ['0.0.0.0', {}, false, false],
    ['0.0.0.0', { allowInsecure: true }, true, false],
    ['0.0.0.0', { anonymous: true }, false, true],
];
for (const [listen, options, none, anonymous] of ENDPOINTS) {
    test(`on ${listen} ${JSON.stringify(options)}: None ${none ? 'offered' : 'not offered'}, anonymous ${anonymous ? 'accepted' : 'refused'}`, () => {
        const s = endpointSecurity({ listen, ...options });
        assert.equal(s.securityModes.includes(MessageSecurityMode.None), none);
        assert.equal(s.securityPolicies.includes(SecurityPolicy.None), none);
        assert.ok(s.securityModes.includes(MessageSecurityMode.SignAndEncrypt));
        assert.ok(s.securityModes.includes(MessageSecurityMode.Sign));
        assert.ok(s.securityPolicies.includes(SecurityPolicy.Basic256Sha256));
        assert.equal(s.allowAnonymous, anonymous);
    });
}
