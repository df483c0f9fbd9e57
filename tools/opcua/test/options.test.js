'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { parseArgs, UsageError } = require('../lib/options');

test('defaults: port 4840 on 127.0.0.1, the TAV847 server on the session bus', () => {
    const o = parseArgs([]);
    assert.deepEqual([o.port, o.listen, o.progID, o.system, o.address, o.anonymous, o.rebrowseSeconds],
        [4840, '127.0.0.1', 'TAV847_OPCServer.DA2.1', false, null, null, 60]);
});

const GOOD = [
    [['--port', '4841'], { port: 4841 }],
    [['--listen', '0.0.0.0'], { listen: '0.0.0.0' }],
    [['--server', 'Other.DA2.1'], { progID: 'Other.DA2.1' }],
    [['--system'], { system: true }],
    [['--address', 'unix:path=/tmp/bus'], { address: 'unix:path=/tmp/bus' }],
    [['--allow-insecure'], { allowInsecure: true }],
    [['--allow-anonymous'], { anonymous: true }],
    [['--no-anonymous'], { anonymous: false }],
    [['--rebrowse', '0'], { rebrowseSeconds: 0 }],
    [['--add-user', 'operator'], { addUser: 'operator' }],
    [['--remove-user', 'operator'], { removeUser: 'operator' }],
];
for (const [argv, expected] of GOOD) {
    test(`${argv.join(' ')}`, () => {
        const o = parseArgs(argv);
        for (const [k, v] of Object.entries(expected)) assert.equal(o[k], v, k);
    });
}

const BAD = [
    [['--port'], /--port needs a value/],
    [['--port', '0'], /bad value for --port: 0/],
    [['--port', '65536'], /bad value for --port/],
    [['--port', '12ab'], /bad value for --port/],
    [['--rebrowse', '-1'], /bad value for --rebrowse/],
    [['--frobnicate'], /unknown option --frobnicate/],
    [['--add-user', 'a:b'], /bad user name/],
    [['--add-user', 'two words'], /bad user name/],
];
for (const [argv, message] of BAD) {
    test(`${argv.join(' ')} is refused`, () => {
        assert.throws(() => parseArgs(argv), (e) => e instanceof UsageError && message.test(e.message));
    });
}
