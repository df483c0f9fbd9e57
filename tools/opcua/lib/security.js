'use strict';
// What the endpoint offers, by where it listens: security None and anonymous users only on
// loopback, unless the options say otherwise; Sign and SignAndEncrypt with Basic256Sha256 always.
const net = require('node:net');
const { MessageSecurityMode, SecurityPolicy, UserTokenType } = require('node-opcua');

function isLoopback(address) {
    if (address === 'localhost') return true;
    const a = address.startsWith('::ffff:') ? address.slice(7) : address;
    if (net.isIPv4(a)) return a.startsWith('127.');
    if (net.isIPv6(a)) return a === '::1';
    return false;
}

// { securityModes, securityPolicies, allowAnonymous, userTokenTypes } for OPCUAServer.
function endpointSecurity({ listen, allowInsecure = false, anonymous = null }) {
    const loopback = isLoopback(listen);
    const insecure = loopback || allowInsecure;
    const allowAnonymous = anonymous === null ? loopback : anonymous;
    return {
        securityModes: insecure
            ? [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]
            : [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
        securityPolicies: insecure ? [SecurityPolicy.None, SecurityPolicy.Basic256Sha256] : [SecurityPolicy.Basic256Sha256],
        allowAnonymous,
        userTokenTypes: allowAnonymous ? [UserTokenType.Anonymous, UserTokenType.UserName] : [UserTokenType.UserName],
    };
}

module.exports = { isLoopback, endpointSecurity };
