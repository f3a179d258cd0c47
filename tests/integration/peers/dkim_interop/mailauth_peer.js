'use strict';
// DKIM signing, ARC sealing and ARC/DMARC verification with mailauth, key and
// policy records asked of a DNS server on 127.0.0.1:PORT.
//
// Usage: node mailauth_peer.js sign SELECTOR DOMAIN KEY_PEM ALGORITHM < MESSAGE > SIGNED
//        node mailauth_peer.js seal SELECTOR DOMAIN KEY_PEM SRV_ID ALGORITHM CV < MESSAGE > SEALED
//        node mailauth_peer.js verify PORT MESSAGE...
//
// seal adds one ARC set as a hop that found the chain as CV (none, pass or
// fail); its ARC-Authentication-Results copies the message's
// Authentication-Results field of SRV_ID. verify prints per message one line
// "ARC<TAB>DMARC<TAB>POLICY<TAB>COMMENT": mailauth's ARC result, its DMARC
// result and policy ("-" for none), and its comment on the ARC result.

const path = require('node:path');
const fs = require('node:fs');
const dns = require('node:dns');
const { createRequire } = require('node:module');

// The packages of deps/npm, as that package would load them. The parts are
// loaded one by one: the package's main entry also loads its BIMI fetcher,
// whose HTTP client needs a newer Node than Debian 12's own.
const requireDep = createRequire(path.resolve(__dirname, '../../../../deps/npm/package.json'));
const { dkimSign } = requireDep('mailauth/lib/dkim/sign');
const { dkimVerify } = requireDep('mailauth/lib/dkim/verify');
const { arc, sealMessage } = requireDep('mailauth/lib/arc');
const { dmarc } = requireDep('mailauth/lib/dmarc');

const readStdin = () => fs.readFileSync(0);

// The value of the first Authentication-Results field whose authserv-id is
// srvId, unfolded.
const authResultsOf = (message, srvId) => {
    const header = message.toString('binary').split(/\r?\n\r?\n/)[0];
    const fields = header.split(/\r?\n(?![ \t])/);
    for (const field of fields) {
        const match = /^Authentication-Results:\s*([\s\S]*)$/i.exec(field);
        if (!match) continue;
        const value = match[1].replace(/\r?\n/g, '').trim();
        if (value.split(';')[0].trim().toLowerCase() === srvId.toLowerCase()) return value;
    }
    throw new Error(`no Authentication-Results field of ${srvId}`);
};

const sign = async ([selector, domain, keyFile, algorithm]) => {
    const message = readStdin();
    const { signatures, errors } = await dkimSign(message, {
        canonicalization: 'relaxed/relaxed',
        signatureData: [{ signingDomain: domain, selector, privateKey: fs.readFileSync(keyFile), algorithm }]
    });
    if (errors.length) throw new Error(errors.map(e => e.message || e.error || String(e)).join('; '));
    process.stdout.write(Buffer.concat([Buffer.from(signatures), message]));
};

const seal = async ([selector, domain, keyFile, srvId, algorithm, cv]) => {
    const message = readStdin();
    const fields = await sealMessage(message, {
        signingDomain: domain,
        selector,
        privateKey: fs.readFileSync(keyFile),
        algorithm,
        authResults: authResultsOf(message, srvId),
        cv
    });
    // Its message signatures are rsa-sha256 only: with another key it
    // leaves the ARC-Message-Signature out and says nothing.
    if (!/^ARC-Message-Signature:/m.test(fields.toString())) throw new Error(`mailauth made no ARC-Message-Signature with ${algorithm}`);
    process.stdout.write(Buffer.concat([fields, message]));
};

const verify = async ([port, ...files]) => {
    const servers = new dns.promises.Resolver({ timeout: 2000, tries: 2 });
    servers.setServers([`127.0.0.1:${port}`]);
    const resolver = (name, type) => servers.resolve(name, type);

    for (const file of files) {
        const message = fs.readFileSync(file);
        const dkimResult = await dkimVerify(message, { resolver });
        const arcResult = await arc(dkimResult.arc, { resolver });
        // DMARC by DKIM alone: the same call mailauth's own authenticate()
        // makes, with no SPF-authenticated domain (it would come from the
        // SPF check of a connecting address, which a stored message has not).
        // No From address, or several, and mailauth gives no DMARC result.
        let dmarcResult = false;
        if (dkimResult.headerFrom.length) {
            dmarcResult = await dmarc({
                headerFrom: dkimResult.headerFrom,
                spfDomains: [],
                dkimDomains: dkimResult.results
                    .filter(r => r.status.result === 'pass')
                    .map(r => ({ id: r.id, domain: r.signingDomain, aligned: r.status.aligned, underSized: r.status.underSized })),
                arcResult,
                resolver
            });
        }
        console.log(
            [
                arcResult.status.result,
                dmarcResult ? dmarcResult.status.result : '-',
                (dmarcResult && dmarcResult.policy) || '-',
                arcResult.status.comment || ''
            ].join('\t')
        );
    }
};

const modes = { sign, seal, verify };
const mode = modes[process.argv[2]];
if (!mode) {
    console.error('usage: mailauth_peer.js sign|seal|verify ...');
    process.exit(2);
}
mode(process.argv.slice(3)).catch(err => {
    console.error(err.stack || String(err));
    process.exit(1);
});
