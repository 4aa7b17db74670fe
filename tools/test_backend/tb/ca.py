"""The test certificate authority: made fresh at every start, or (the
development backend) kept in a folder of the user's with the server's key."""

import datetime
import fcntl
import hashlib
import ipaddress
import os
import stat

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


class TestCA:
    def __init__(self, key=None, cert=None):
        if key is not None:
            self.key, self.cert = key, cert
            return
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([
            x509.NameAttribute(NameOID.COMMON_NAME, "Quorin Test Root CA"),
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quorin Tests"),
        ])
        now = _now()
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                              content_commitment=False, key_encipherment=False,
                              data_encipherment=False, key_agreement=False,
                              encipher_only=False, decipher_only=False),
                critical=True)
            .sign(self.key, hashes.SHA256())
        )

    def ca_pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def server_identity(self, names=("localhost",), ips=("127.0.0.1", "::1"), key=None):
        """A server certificate and key (PEM) for the given names: for `key`, or a new one."""
        key = key or ec.generate_private_key(ec.SECP256R1())
        now = _now()
        san = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(self.key, hashes.SHA256())
        )
        key_pem = key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return cert.public_bytes(serialization.Encoding.PEM), key_pem

    def sign_csr(self, csr_pem: str, validity_seconds: int, public_key=None, not_before=None):
        """Issues a client certificate for a CSR; raises ValueError when it is unusable.
        `public_key` replaces the CSR's key and `not_before` the start of the
        validity (the faulty answers a renewal test asks for)."""
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode())
        except Exception as exc:  # noqa: BLE001 - any parse failure is a bad request
            raise ValueError(f"unreadable CSR: {exc}") from exc
        if not csr.is_signature_valid:
            raise ValueError("CSR signature invalid")
        now = _now()
        builder = (
            x509.CertificateBuilder()
            .subject_name(csr.subject)
            .issuer_name(self.cert.subject)
            .public_key(public_key or csr.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before or now - datetime.timedelta(seconds=60))
            .not_valid_after((not_before or now) + datetime.timedelta(seconds=validity_seconds))
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]),
                           critical=False)
        )
        try:
            san = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName)
            builder = builder.add_extension(san.value, critical=san.critical)
        except x509.ExtensionNotFound:
            pass
        cert = builder.sign(self.key, hashes.SHA256())
        der = cert.public_bytes(serialization.Encoding.DER)
        return {
            "pem": cert.public_bytes(serialization.Encoding.PEM).decode(),
            "serial": cert.serial_number,
            "fingerprint": hashlib.sha256(der).hexdigest(),
            "not_after": cert.not_valid_after.replace(tzinfo=datetime.timezone.utc),
        }


class KeptFolderError(Exception):
    """The kept folder or a key in it cannot be used safely; the text says why."""


def _private_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _check_private(path, kind):
    """Whoever else could read or replace the file would sign or serve as this backend."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        raise KeptFolderError(f"{path} is a symbolic link; expected the {kind} itself")
    if info.st_uid != os.getuid():
        raise KeptFolderError(f"{path} belongs to another user (uid {info.st_uid})")
    if info.st_mode & 0o077:
        raise KeptFolderError(f"{path} is open to other users (mode {stat.S_IMODE(info.st_mode):o}); "
                              f"chmod {'700' if kind == 'folder' else '600'} it")


def _write_private(path, data):
    tmp = path + ".tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def kept(folder):
    """The development CA and the server's key, made once and kept in `folder`
    (0700, the keys 0600): a browser told to trust the server's key, and an
    agent given the CA, still do after a restart. Returns (ca, server key,
    made now). Backends started at once make one pair between them."""
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    _check_private(folder, "folder")
    lock_fd = os.open(os.path.join(folder, "lock"), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    with os.fdopen(lock_fd, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        paths = {name: os.path.join(folder, name) for name in ("ca.key", "ca.pem", "server.key")}
        if all(os.path.lexists(p) for p in paths.values()):
            for name in ("ca.key", "server.key"):
                _check_private(paths[name], "key")
            with open(paths["ca.key"], "rb") as f:
                ca_key = serialization.load_pem_private_key(f.read(), None)
            with open(paths["ca.pem"], "rb") as f:
                ca_cert = x509.load_pem_x509_certificate(f.read())
            with open(paths["server.key"], "rb") as f:
                server_key = serialization.load_pem_private_key(f.read(), None)
            if ca_cert.public_key().public_numbers() != ca_key.public_key().public_numbers():
                raise KeptFolderError(f"{paths['ca.pem']} is not the certificate of {paths['ca.key']}")
            return TestCA(ca_key, ca_cert), server_key, False
        ca = TestCA()
        server_key = ec.generate_private_key(ec.SECP256R1())
        # The certificate last: a folder without it is made afresh at the next start.
        _write_private(paths["ca.key"], _private_pem(ca.key))
        _write_private(paths["server.key"], _private_pem(server_key))
        _write_private(paths["ca.pem"], ca.ca_pem())
        return ca, server_key, True


def describe_client_cert(der: bytes):
    """What the tests want to know of a presented client certificate."""
    cert = x509.load_der_x509_certificate(der)
    cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return {
        "serial": cert.serial_number,
        "fingerprint": hashlib.sha256(der).hexdigest(),
        "subject_cn": cn[0].value if cn else None,
        "pem": cert.public_bytes(serialization.Encoding.PEM).decode(),
    }
