#!/usr/bin/env node
'use strict';
// tav847-opcua: the OPC UA gateway of the TAV847 data-collection server (see --help).
const major = Number(process.versions.node.split('.')[0]);
if (major < 20) {
    process.stderr.write(`tav847-opcua: Node.js ${process.versions.node} is too old; version 20 or later is needed\n`);
    process.exit(2);
}

const path = require('node:path');

function log(text) {
    process.stdout.write(`${new Date().toISOString()} ${text}\n`);
}

function fail(text, code = 2) {
    process.stderr.write(`tav847-opcua: ${text}\n`);
    process.exit(code);
}

function version() {
    return process.env.TAV847_VERSION || require(path.join(__dirname, '..', 'package.json')).version;
}

// A password from the terminal (asked twice, not shown) or the first line of standard input.
async function readPassword(name) {
    const readline = require('node:readline');
    if (!process.stdin.isTTY) {
        const rl = readline.createInterface({ input: process.stdin });
        for await (const line of rl) {
            rl.close();
            return line;
        }
        throw new Error('no password on standard input');
    }
    const ask = (prompt) => new Promise((resolve) => {
        const rl = readline.createInterface({ input: process.stdin, output: process.stdout, terminal: true });
        rl._writeToOutput = (s) => { if (s.includes(prompt)) process.stdout.write(prompt); };
        rl.question(prompt, (answer) => {
            rl.close();
            process.stdout.write('\n');
            resolve(answer);
        });
    });
    const first = await ask(`Password for ${name}: `);
    const second = await ask('Again: ');
    if (first !== second) throw new Error('the two passwords differ');
    return first;
}

async function main() {
    const { parseArgs, UsageError, USAGE } = require('../lib/options');
    let options;
    try {
        options = parseArgs(process.argv.slice(2));
    } catch (e) {
        if (e instanceof UsageError) fail(e.message);
        throw e;
    }
    if (options.help) {
        process.stdout.write(USAGE);
        return;
    }
    if (options.version) {
        process.stdout.write(`tav847-opcua ${version()}\n`);
        return;
    }
    const { gatewayPaths } = require('../lib/dataDir');
    const paths = gatewayPaths();
    if (options.addUser !== null || options.removeUser !== null) {
        const users = require('../lib/users');
        try {
            if (options.addUser !== null) {
                const existed = await users.addUser(paths.users, options.addUser, await readPassword(options.addUser));
                process.stdout.write(`${existed ? 'changed the password of' : 'added'} user ${options.addUser} in ${paths.users}\n`);
            } else if (users.removeUser(paths.users, options.removeUser)) {
                process.stdout.write(`removed user ${options.removeUser} from ${paths.users}\n`);
            } else {
                fail(`no user ${options.removeUser} in ${paths.users}`, 1);
            }
        } catch (e) {
            fail(e.message, 1);
        }
        return;
    }

    const { Gateway } = require('../lib/gateway');
    const gateway = new Gateway({ options, paths, version: version(), log });
    let stopping = false;
    const stop = async (signal) => {
        if (stopping) return;
        stopping = true;
        log(`${signal}: stopping`);
        try {
            await gateway.stop();
        } finally {
            process.exit(0);
        }
    };
    process.on('SIGTERM', () => stop('SIGTERM'));
    process.on('SIGINT', () => stop('SIGINT'));
    try {
        await gateway.start();
    } catch (e) {
        if (e.code === 'EADDRINUSE') fail(`port ${options.port} on ${options.listen} is in use`, 1);
        if (e.code === 'EADDRNOTAVAIL') fail(`cannot listen on ${options.listen}: no such address here`, 1);
        fail(`cannot start: ${e.message}`, 1);
    }
}

main().catch((e) => fail(e.stack || String(e), 1));
