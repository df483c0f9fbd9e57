'use strict';
// Users of the gateway: a text file of "NAME:scrypt:N:r:p:SALT:HASH" lines (salt and hash in
// base64), owned by the user the gateway runs as and readable by nobody else (mode 0600). A
// file that others may read or write is refused, naming the cause; passwords never appear in
// logs or messages.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const SCRYPT = { N: 16384, r: 8, p: 1 };
const KEY_LENGTH = 32;
const MIN_PASSWORD = 8;

class UsersFileError extends Error {}

function scrypt(password, salt, { N, r, p }) {
    return new Promise((resolve, reject) => {
        crypto.scrypt(password, salt, KEY_LENGTH, { N, r, p, maxmem: 64 * 1024 * 1024 }, (err, key) =>
            (err ? reject(err) : resolve(key)));
    });
}

// Refuses a file that is not a regular file of this user, or that others may read or write.
function checkFile(file, stat) {
    if (!stat.isFile()) throw new UsersFileError(`users file ${file} is not a regular file`);
    if (typeof process.getuid === 'function' && stat.uid !== process.getuid()) {
        throw new UsersFileError(`users file ${file} belongs to user ${stat.uid}, not to the user the gateway runs as (${process.getuid()})`);
    }
    if ((stat.mode & 0o077) !== 0) {
        throw new UsersFileError(`users file ${file} may be read or written by others (mode ${(stat.mode & 0o777).toString(8)}); make it private: chmod 600 ${file}`);
    }
}

function parse(text, file) {
    const users = new Map();
    text.split('\n').forEach((line, k) => {
        const l = line.trim();
        if (l === '' || l.startsWith('#')) return;
        const f = l.split(':');
        const [name, kind, N, r, p, salt, hash] = f;
        if (f.length !== 7 || kind !== 'scrypt' || !name || !/^\d+$/.test(N + r + p)) {
            throw new UsersFileError(`users file ${file}, line ${k + 1}: not of the form NAME:scrypt:N:r:p:SALT:HASH`);
        }
        users.set(name, { N: Number(N), r: Number(r), p: Number(p), salt: Buffer.from(salt, 'base64'), hash: Buffer.from(hash, 'base64') });
    });
    return users;
}

// The users of the file (none when it does not exist).
function loadUsers(file) {
    let stat;
    try {
        stat = fs.statSync(file);
    } catch (e) {
        if (e.code === 'ENOENT') return new Map();
        throw new UsersFileError(`users file ${file}: ${e.message}`);
    }
    checkFile(file, stat);
    return parse(fs.readFileSync(file, 'utf8'), file);
}

function format(users) {
    let text = '# Users of tav847-opcua: NAME:scrypt:N:r:p:SALT:HASH. Keep with tav847-opcua --add-user.\n';
    for (const [name, u] of users) {
        text += `${name}:scrypt:${u.N}:${u.r}:${u.p}:${u.salt.toString('base64')}:${u.hash.toString('base64')}\n`;
    }
    return text;
}

// Replaces the file with these users: a private file written beside it, then renamed.
function saveUsers(file, users) {
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const tmp = `${file}.${process.pid}.tmp`;
    const fd = fs.openSync(tmp, 'w', 0o600);
    try {
        fs.writeSync(fd, format(users));
        fs.fsyncSync(fd);
    } finally {
        fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
}

async function addUser(file, name, password) {
    if (password.length < MIN_PASSWORD) throw new UsersFileError(`the password must have at least ${MIN_PASSWORD} characters`);
    const users = loadUsers(file);
    const salt = crypto.randomBytes(16);
    const hash = await scrypt(password, salt, SCRYPT);
    const existed = users.has(name);
    users.set(name, { ...SCRYPT, salt, hash });
    saveUsers(file, users);
    return existed;
}

function removeUser(file, name) {
    const users = loadUsers(file);
    if (!users.delete(name)) return false;
    saveUsers(file, users);
    return true;
}

// Checks user names and passwords against the file, read again whenever it changes.
class UserStore {
    constructor(file, log) {
        this.file = file;
        this.log = log;
        this.users = new Map();
        this.stamp = null;
        this.reload();
    }

    reload() {
        let stamp = null;
        try {
            const s = fs.statSync(this.file);
            // Every save is a new file renamed into place: its inode tells a change within the
            // same millisecond too.
            stamp = `${s.ino}:${s.mtimeMs}:${s.size}:${s.mode}:${s.uid}`;
        } catch {
            stamp = 'none';
        }
        if (stamp === this.stamp) return;
        this.stamp = stamp;
        try {
            this.users = loadUsers(this.file);
        } catch (e) {
            // A file that cannot be trusted admits nobody.
            this.users = new Map();
            this.log(`${e.message}; no user can log in`);
        }
    }

    async verify(name, password) {
        this.reload();
        const u = this.users.get(name);
        // An unknown name costs the same time as a wrong password.
        const salt = u ? u.salt : Buffer.alloc(16);
        const key = await scrypt(String(password ?? ''), salt, u || SCRYPT);
        return !!u && key.length === u.hash.length && crypto.timingSafeEqual(key, u.hash);
    }
}

module.exports = { loadUsers, addUser, removeUser, UserStore, UsersFileError, MIN_PASSWORD };
