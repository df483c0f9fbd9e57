'use strict';
// The data folder: $TAV847_APPDATA/TAV847/ when set, else $XDG_DATA_HOME/TAV847/, else
// ~/.local/share/TAV847/; the gateway's files are in its OPCUA/ folder.
const path = require('node:path');
const os = require('node:os');

function dataDir(env = process.env) {
    const base = env.TAV847_APPDATA || env.XDG_DATA_HOME || path.join(env.HOME || os.homedir(), '.local', 'share');
    return path.join(base, 'TAV847');
}

function gatewayPaths(env = process.env) {
    const root = path.join(dataDir(env), 'OPCUA');
    return { root, pki: path.join(root, 'pki'), users: path.join(root, 'users') };
}

module.exports = { dataDir, gatewayPaths };
