#pragma once
// morvex-cli bundle create | show | verify: release bundles without a device.

#include <QString>
#include <QStringList>

namespace cli {

struct BundleArgs {
    QString action;          // "create", "show" or "verify"
    QString file;            // show, verify: the bundle; create: -o FILE
    QString release;         // create
    QString description;     // create
    QString requiresMcu;     // create: a version range; empty: none
    QString signKey;         // create: a PEM Ed25519 private key; empty: unsigned
    QStringList images;      // create: in loading order
    QStringList trustKeys;   // show, verify: --trust-key, besides the installed keys
    bool allowUnsigned = false;  // verify
    bool json = false;
};

// The arguments after "bundle"; an empty text, or the usage error.
QString parseBundleArgs(const QStringList &args, BundleArgs *out);

// Runs the command; the exit status: 0 done, 2 refused (the cause and its code on standard
// error, or in the JSON), 1 a bundle that could not be written.
int runBundle(const BundleArgs &args);

}  // namespace cli
