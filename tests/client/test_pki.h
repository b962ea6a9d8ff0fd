// A throw-away certificate authority and server certificate, made with
// OpenSSL when a test starts; nothing of it is written to disk.
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

namespace kvr::testing {

struct TlsTestPki {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey serverKey;
};

// A new CA and a server certificate it signed for the given DNS names and IP
// addresses (subjectAltName), valid from an hour ago for a day.
TlsTestPki makeTlsTestPki(const QStringList& dnsNames, const QStringList& ipAddresses);

}  // namespace kvr::testing
