#!/usr/bin/env python3
"""Seed corpora of the card fuzz targets, made from the test data of the
tree: the PKCS#15 card images of tests/data/cardos-pkcs15 (files, keys,
certificates), the PKCS#15 coder's vectors in tests/data/pkcs15, and
objects laid out from them here.

    make-card-corpus.py <folder>

writes <folder>/CardData, <folder>/Pkcs15Profile, <folder>/PivCard and
<folder>/CardProfiles (from tests/data/acs/image.txt,
gemsafe/image.txt, seis/image.txt and
tests/data/gemplus/idprime-md-files.txt).  The
inputs are frames (a length byte, or FF and two length bytes, then the
bytes) as tests/fuzz/CardFakes.h reads them; the first byte of each input
chooses what the target does with the rest (see each *_fuzz.cpp)."""

import gzip
import os
import shutil
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
IMAGES = os.path.join(DATA, "cardos-pkcs15")
VECTORS = os.path.join(DATA, "pkcs15")


def frame(data):
    if len(data) < 255:
        return bytes([len(data)]) + data
    return b"\xff" + len(data).to_bytes(2, "big") + data


def ber_length(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return b"\x82" + n.to_bytes(2, "big")


def tlv(tag, value):
    return bytes.fromhex(tag) + ber_length(len(value)) + value


def read_image(path):
    files = []
    for line in open(path):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "ef":
            files.append((bytes.fromhex(parts[1]), bytes.fromhex(parts[2])))
    return files


def main():
    out = sys.argv[1]
    seeds = {}
    for name in ("CardData", "Pkcs15Profile", "PivCard", "CardProfiles"):
        folder = os.path.join(out, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        seeds[name] = folder

    def emit(target, name, data):
        with open(os.path.join(seeds[target], name), "wb") as f:
            f.write(data)

    # ---- Pkcs15Profile: every image as a file system, for each way in -------
    for image in sorted(os.listdir(IMAGES)):
        if not image.endswith(".txt"):
            continue
        files = b"".join(frame(path) + frame(content) for path, content in read_image(os.path.join(IMAGES, image)))
        for choice in range(4):
            emit("Pkcs15Profile", "%s-%d" % (image[:-4], choice), bytes([choice]) + files)
    # The IAS ECC card's ISO 7816-15 image too.
    ias_image = os.path.join(DATA, "iasecc", "image.txt")
    ias_files = b"".join(frame(path) + frame(content) for path, content in read_image(ias_image))
    for choice in range(4):
        emit("Pkcs15Profile", "iasecc-image-%d" % choice, bytes([choice]) + ias_files)
    base = b"".join(frame(path) + frame(content) for path, content in read_image(os.path.join(IMAGES, "image.txt")))
    for line in open(os.path.join(VECTORS, "unusedspace.vec")):
        if line.startswith("#") or not line.strip():
            continue
        name, _result, _reencoding, hexdata = line.split()
        space = b"" if hexdata == "-" else bytes.fromhex(hexdata)
        emit("Pkcs15Profile", "unusedspace-" + name, b"\x04" + space)
        # The same entry as the card's EF(UnusedSpace), after the image.
        emit("Pkcs15Profile", "image-unusedspace-" + name,
             b"\x00" + base + frame(bytes.fromhex("3F0050155033")) + frame(space))
    emit("Pkcs15Profile", "fcp", bytes.fromhex("04620A8002012C820101830250318A0105"))

    # ---- CardData -------------------------------------------------------------
    image = dict(read_image(os.path.join(IMAGES, "image.txt")))
    odf = image[bytes.fromhex("3F0050155031")]
    tokeninfo = image[bytes.fromhex("3F0050155032")]
    certificate = image[bytes.fromhex("3F0050154301")]
    spki = image[bytes.fromhex("3F0050154501")]
    ok = b"\x90\x00"
    # Card BER-TLV: a count and objects of each length form.
    emit("CardData", "tlv-odf", b"\x00\x02" + odf)
    emit("CardData", "tlv-tokeninfo", b"\x00\x01" + tokeninfo)
    emit("CardData", "tlv-certificate", b"\x00\x01" + certificate)
    emit("CardData", "tlv-records", bytes.fromhex("00005FC10102AABB5FC10203010203"))
    # Compressed objects: the certificate in the card's marker form (01 00
    # and the length, little-endian), without the length (ActivIdentity), as
    # a bare zlib stream and as gzip; room 0x0FFF + 1.
    stream = zlib.compress(certificate, 9)
    marker = bytes([1, 0, len(certificate) & 0xFF, len(certificate) >> 8]) + stream
    emit("CardData", "inflate-marker", b"\x01\x0f\xff\x00" + marker)
    emit("CardData", "inflate-activid", b"\x01\x0f\xff\x01\x01" + stream)
    emit("CardData", "inflate-zlib", b"\x01\x0f\xff\x00" + stream)
    emit("CardData", "inflate-gzip", b"\x01\x0f\xff\x00" + gzip.compress(certificate, mtime=0))

    # CardOS: a script of operations and the answers of a card.  Script
    # bytes: bit 0 of the first picks CardOS 5; each further byte's low
    # nibble is the operation, its high nibble the path (CardData_fuzz.cpp).
    def fcp(size):
        return tlv("62", tlv("80", size.to_bytes(2, "big")) + bytes.fromhex("82010183025031"))

    def cardos(name, script, answers):
        emit("CardData", "cardos-" + name, b"\x02" + frame(bytes.fromhex(script)) + b"".join(frame(a) for a in answers))

    cardos("read", "0131", [fcp(len(odf)) + ok, odf[3:] + ok])
    cardos("select", "0180", [fcp(512) + ok])
    cardos("select-more", "0080", [bytes.fromhex("6114"), fcp(64) + ok])
    cardos("serial", "0003", [bytes.fromhex("0102030405060708090A00100000004D") + ok])
    cardos("public-key", "0002", [fcp(len(spki)) + ok, spki[:255] + ok, spki[255:] + ok])
    cardos("start-key", "01090A", [b"\x34" + ok] + [ok] * 6)
    cardos("sign", "0116", [ok, ok, ok, bytes.fromhex("6180"), bytes(128) + ok])
    cardos("info", "000D", [b"CardOS V5.3" + ok, b"\x34" + ok, b"\x12\x34" + ok])

    # Gemplus: a script and the answers of the family's cards (the
    # personalities' select answers, GET INFO, CPLC, version objects and
    # the containers file of tests/data/gemplus).  The first script byte
    # picks GPK (0, answers to GET INFO and the card manager first),
    # GemXpresso (1) or IDPrime MD (2).
    containers = open(os.path.join(DATA, "gemplus", "key-containers.der"), "rb").read()

    def fci(size, update, read):
        return tlv("62", tlv("81", size.to_bytes(2, "big")) + bytes.fromhex("820101") + tlv("83", b"\x44\x01")
                   + tlv("8C", bytes([3, update, read])))

    def gemplus(name, script, answers):
        emit("CardData", "gemplus-" + name, b"\x04" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    gpk_start = [bytes.fromhex("0109021105000000011000002790 00".replace(" ", "")), ok]
    gemplus("gpk-read", "0001", gpk_start + [fci(4096, 0, 0) + ok, bytes(range(252)) + ok, bytes(252) + ok])
    gemplus("gpk-serial", "0002", gpk_start + [bytes.fromhex("47504B0012345678") + ok])
    gemplus("select-conditions", "0180", [fci(1000, 0x11, 0x00) + ok])
    gemplus("select-secure", "0100", [fci(256, 0x00, 0x51) + ok])
    gemplus("select-more", "0100", [bytes.fromhex("6112"), fci(64, 0, 0x11) + ok])
    gemplus("read-zero", "0111", [fci(1000, 0, 0) + ok, bytes(range(1, 253)) + ok, bytes(252) + ok])
    gemplus("version", "0209", [tlv("DF30", b"v4.40") + ok])
    gemplus("version-long", "0209", [bytes.fromhex("6C0A"), tlv("DF30", b"4.3.1.0") + ok])
    gemplus("applet", "0283", [ok, tlv("DF30", b"v4.31") + ok])
    gemplus("cplc", "0102", [bytes.fromhex("9F7F2A") + bytes(range(42)) + ok])
    gemplus("tries", "0284", [ok, tlv("DF30", b"v4.40") + ok, bytes.fromhex("6113"),
                              tlv("A0", tlv("83", b"\x11") + tlv("8C", bytes(4)) + tlv("DF21", b"\x02\x03\x00\x00")) + ok])
    gemplus("auth-reference", "0207", [bytes.fromhex("610A"), bytes.fromhex("7B08A406830111950108") + ok])
    gemplus("containers", "0205", [fci(512, 0, 0) + ok, containers[:252] + ok, containers[252:] + bytes(99) + ok,
                                   bytes.fromhex("6A88"), bytes.fromhex("6A88")])
    rsa_public = (bytes.fromhex("B603830101") + b"\x7f\x49\x82\x01\x0a" + b"\x81\x82\x01\x00" + bytes(range(256))
                  + b"\x82\x81\x03\x01\x00\x01")
    gemplus("public-rsa", "0216", [bytes.fromhex("6100"), rsa_public[:256] + bytes.fromhex("6114"), rsa_public[256:] + ok])
    gemplus("public-ec", "0226", [bytes.fromhex("6A88"), bytes.fromhex("6110"),
                                  bytes.fromhex("B6038301017F490A06082A8648CE3D030107") + ok, bytes.fromhex("6152"),
                                  bytes.fromhex("B6038301017F4943864104") + bytes(64) + ok])
    gemplus("write", "010C", [fci(1000, 0, 0) + ok, ok])
    # Wrapped answers of the secure-messaging channel (script operation
    # 0C: blocks of 8, 8C: blocks of 16, bit 40: room for 64 bytes).
    gemplus("sm-answer-des", "014C", [tlv("87", b"\x01" + bytes(range(16))) + bytes.fromhex("99029000")
                                      + tlv("8E", bytes(8)) + ok])
    gemplus("sm-answer-aes", "01CC", [bytes.fromhex("6124"), tlv("85", bytes(range(16))) + bytes.fromhex("99026982")
                                      + tlv("8E", bytes(16)) + ok])
    gemplus("sm-status-past", "020C", [bytes.fromhex("99 7F 90 00 8E 08") + bytes(8) + ok])
    # The private operations (script operation 0D; bits 10-20 the kind:
    # RSA, ECDSA, decryption, ECDH; bit 80 room for 300 bytes) and the
    # answers of key generation and of the curve's parameters (0E).
    gemplus("sign-rsa", "018D", [ok, ok, ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    gemplus("sign-ecdsa", "011D", [ok, ok, ok, ok, bytes(64) + ok])
    gemplus("decrypt", "01AD", [ok, ok, ok, bytes.fromhex("6110"), bytes(16) + ok])
    gemplus("derive", "01BD", [ok, ok, ok, bytes(32) + bytes.fromhex("6120"), bytes(32) + ok])
    gemplus("generate-rsa", "010E", [b"\x7f\x49\x82\x01\x09\x81\x82\x01\x00" + bytes(range(256))
                                     + bytes.fromhex("8203010001") + ok])
    gemplus("generate-ec", "011E", [ok] * 8 + [bytes.fromhex("7F49438641") + b"\x04" + bytes(64) + ok,
                                    bytes.fromhex("6129"),
                                    bytes.fromhex("A6038301017F4922812000") + bytes(31) + ok])

    # The ACS driver (5): a script of operations, then the answers (T=1).
    def acs(name, script, answers):
        emit("CardData", "acs-" + name, b"\x05" + frame(bytes.fromhex(script)) + b"".join(frame(a) for a in answers))

    acs("version-cplc", "c2", [bytes.fromhex("0301") + ok, bytes.fromhex("9F7F2A") + bytes(range(42)) + ok])
    acs("select-read", "3031", [bytes.fromhex("000001000020010090 00".replace(" ", "")),
                                bytes.fromhex("0000010000200100") + ok, bytes(range(64)) + ok])
    acs("decrypt-halves", "8C", [ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    acs("decrypt-pkcs1", "04", [ok, bytes.fromhex("6180"), b"\x00\x02" + bytes([0x55] * 100) + b"\x00" + bytes(25) + ok])
    acs("sign-small", "07", [ok, bytes.fromhex("6100")])
    acs("sign", "87", [ok, bytes.fromhex("6100"), bytes(range(256)) + ok])
    acs("read-empty", "31", [bytes.fromhex("0000010000310100") + ok, ok])

    # ---- CardProfiles: the ACS card's files, whole and with the info
    # objects cut at every length, beside a policy and the read flag.
    files = {path[-2:]: content for path, content in read_image(os.path.join(DATA, "acs", "image.txt"))}
    policy = bytes([0, 0, 0, 4, 8]) + bytes(27)
    info, public, private = files[b"\x00\x20"], files[b"\x00\x30"], files[b"\x00\x31"]
    for flag in (0, 1):
        emit("CardProfiles", "acs-%d" % flag, b"\x00" + frame(info) + frame(public) + frame(private)
             + frame(policy) + frame(bytes([flag])))
    for cut in range(max(len(public), len(private))):
        emit("CardProfiles", "acs-cut-%d" % cut, b"\x00" + frame(info) + frame(public[:cut]) + frame(private[:cut])
             + frame(policy) + frame(b"\x01"))

    # ---- CardProfiles choice 5: the IDPrime MD card's minidriver and
    # control files (tests/data/gemplus/idprime-md-files.txt) on both
    # variants, whole and with the file list and container map cut.
    md = {path[-2:]: content for path, content in read_image(os.path.join(DATA, "gemplus", "idprime-md-files.txt"))}
    order = [b"\x02\x02", b"\x00\x01", b"\x00\x02", b"\x00\x05", b"\x00\x04", b"\x00\x03", b"\x01\x01",
             b"\x02\x04"]
    labels = bytes.fromhex("300A0401008001508202434330030401 01".replace(" ", ""))
    for minor in (40, 51, 31):
        emit("CardProfiles", "primemd-%d" % minor,
             b"\x05" + frame(bytes([minor])) + b"".join(frame(md[f]) for f in order) + frame(labels))
    for cut in (0, 1, 22, 50, 86, 100):
        cut_files = dict(md)
        cut_files[b"\x01\x01"] = md[b"\x01\x01"][:cut]
        cut_files[b"\x02\x04"] = md[b"\x02\x04"][:cut]
        emit("CardProfiles", "primemd-cut-%d" % cut,
             b"\x05" + frame(b"\x28") + b"".join(frame(cut_files[f]) for f in order) + frame(labels[:cut]))

    # ---- CardProfiles choice 6: the .NET card's container map, custom
    # data info file and labels object (tests/data/dotnet/image.txt), whole
    # and cut, on card versions 5 and 7.
    net = {}
    for line in open(os.path.join(DATA, "dotnet", "image.txt")):
        parts = line.split()
        if len(parts) >= 3 and parts[0] == "file":
            net[parts[1]] = bytes.fromhex(parts[2])
    for version in (5, 7):
        emit("CardProfiles", "dotnet-%d" % version,
             b"\x06" + frame(net["mscp\\cmapfile"]) + frame(net["mscp\\uvninfo"]) + frame(net["mscp\\uvn00"])
             + frame(bytes([version])))
    for cut in (0, 5, 20, 40, 85):
        emit("CardProfiles", "dotnet-cut-%d" % cut,
             b"\x06" + frame(net["mscp\\cmapfile"][:cut]) + frame(net["mscp\\uvninfo"][:cut])
             + frame(net["mscp\\uvn00"][:cut]) + frame(b"\x07"))

    # ---- CardProfiles choice 3: MIFARE block values as the library hands
    # them back and value lists written to the public or private values.
    def value_list(pairs):
        out = b"\x00"
        for name, value in pairs:
            out += b"\x00" + name + b"\x00" + value + b"\x00"
        return out
    texts = [b"0x414243", b"0x", b"0x4", b"0x41G1", b"plain", b"0x" + b"41" * 140,
             b"0x30303131323233334444353536363737"]
    lists = [b"\x00" + value_list([(b"Public", b"abc")]), b"\x01" + value_list([(b"Private", b"0011223344556677")]),
             b"\x01" + value_list([(b"Private", b"001122334455667")]), b"\x00" + value_list([(b"Nobody", b"x")]),
             b"\x00" + value_list([(b"", b"x")]), b"\x00\x01\x00Public"]
    for i, text in enumerate(texts):
        for j, listed in enumerate(lists):
            emit("CardProfiles", "mifare-%d-%d" % (i, j), b"\x03" + frame(text) + frame(listed) + frame(bytes([i * 7])))

    # ---- CardProfiles choice 4: the GemSAFE tables of gemsafe/image.txt
    # on each card type, whole and cut at every seventh length,
    # with the SEIS number file of seis/image.txt.
    gemsafe = {path[-2:]: content for path, content in read_image(os.path.join(DATA, "gemsafe", "image.txt"))}
    seis = {path: content for path, content in read_image(os.path.join(DATA, "seis", "image.txt"))}
    info, public, private = gemsafe[b"\x00\x03"], gemsafe[b"\x00\x04"], gemsafe[b"\x00\x02"]
    number = seis[bytes.fromhex("3F001000")]
    for kind in range(3):
        emit("CardProfiles", "gemsafe-%d" % kind, b"\x04" + frame(bytes([kind])) + frame(info) + frame(public)
             + frame(private) + frame(number))
    for cut in range(0, max(len(public), len(private)), 7):
        emit("CardProfiles", "gemsafe-cut-%d" % cut, b"\x04" + frame(b"\x02") + frame(info[:cut]) + frame(public[:cut])
             + frame(private[:cut]) + frame(number[:cut % 16]))

    # .NET cards: a script (the card version in the high nibble of its
    # first byte, then one method a byte) and the answers the .NET card
    # personality gives: 61xx to the call, then the typed value or the
    # exception by GET RESPONSE.
    system, system_io = bytes.fromhex("00D25D1C"), bytes.fromhex("00D5E6DB")

    def typed(code, value):
        return system + bytes.fromhex(code) + value

    def byte_array(value):
        return typed("45A3", len(value).to_bytes(4, "big") + value)

    def text(value):
        return typed("1127", len(value).to_bytes(2, "big") + value)

    def call(answer):
        if not answer:
            return [ok]
        return [bytes([0x61, len(answer) & 0xFF]), answer + ok]

    # The driver reads the card's version when it is made: that answer
    # comes first.
    def dotnet(name, script, answers):
        answers = call(text(b"7.2.0.4")) + answers
        emit("CardData", "dotnet-" + name, b"\x06" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    dotnet("version", "7000", call(text(b"7.2.0.4")))
    dotnet("read", "70E1", call(byte_array(bytes(range(200)))))
    dotnet("read-missing", "7021", call(system_io + bytes.fromhex("07EB")))
    dotnet("files", "70E3", call(typed("1128", (3).to_bytes(4, "big") + b"\x00\x08cmapfile\x00\x06cardcf\x00\x06cardid")))
    dotnet("free-space", "7006", call(typed("61C1", bytes.fromhex("00000003 00000001 0000000F 0000EA60"))))
    dotnet("key-sizes", "7007", call(typed("61C1", bytes.fromhex("00000004 00000400 00000800 00000400 00000800"))))
    dotnet("tries", "7008", call(typed("61C0", bytes.fromhex("00000005"))))
    dotnet("verify-refused", "7009", call(system + bytes.fromhex("4697")))
    # An IO exception: the garbage collector, then the card's figures again.
    dotnet("io-cleanup", "7019", call(system + bytes.fromhex("3BBE")) + [ok] + call(text(b"7.2.0.4")))
    container = (bytes.fromhex("03010101030100010208") + bytes(range(128)))
    dotnet("container", "70E4", call(byte_array(container)))
    # A public key: the container value, its role and property 0x80.
    dotnet("public-key", "701C", call(byte_array(container)) + call(byte_array(b"\x01")) + call(byte_array(b"\x01\x00")))
    # A raw signature: refused, the PIN, the block.
    dotnet("sign", "70FD", call(system + bytes.fromhex("4697")) + [ok] + call(byte_array(bytes(range(256))[3:])))
    # A certificate stored compressed (01 00, the length, zlib).
    certificate = bytes(i % 9 for i in range(200))
    dotnet("compressed", "70DE", call(byte_array(b"\x01\x00" + len(certificate).to_bytes(2, "little")
                                                 + zlib.compress(certificate))))
    dotnet("challenge", "700C0D", call(byte_array(bytes(range(1, 9)))) * 2)
    dotnet("external-refused", "7010", call(system + bytes.fromhex("46970000")))
    # A long frame in pieces: 9000 to the first, the answer after the last.
    dotnet("write-pieces", "70E2", [ok, ok] + call(b""))

    # IAS ECC: a script and the answers of the family's cards (the FCP with
    # its size and compact rule, EF(SN.ICC), the key SDO headers).  The first
    # script byte picks the flavour and version (CardData_fuzz.cpp).
    ias = dict(read_image(ias_image))
    ias_cert = ias[bytes.fromhex("3F0050004301")]

    def ias_fcp(size, read=0, update=0):
        return tlv("62", tlv("80", size.to_bytes(2, "big")) + tlv("82", b"\x01") + tlv("83", b"\x43\x01")
                   + tlv("A1", tlv("8C", bytes([0x7B, update, 0xFF, 0xFF, 0xFF, update, read]))))

    def ias_header(gemalto, rule):
        inner = (tlv("9E", b"\x03") if gemalto else tlv("8A", b"\x05")) + tlv("80", b"\x01\x00") + \
            tlv("A1", tlv("8C", rule))
        body = tlv("A0", inner)
        return tlv("70", b"\xbf\x90\x01" + bytes([len(body)]) + body)

    def iasecc(name, script, answers):
        emit("CardData", "iasecc-" + name, b"\x07" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    iasecc("read", "0281", [ok, ias_fcp(len(ias_cert)) + ok, ias_cert[:231] + ok, ias_cert[231:462] + ok,
                            ias_cert[462:] + bytes.fromhex("6282")])
    iasecc("select-more", "0200", [ok, bytes.fromhex("6117"), ias_fcp(64, 0x12, 0x40) + ok])
    iasecc("serial", "0202", [ok, ias_fcp(12) + ok, bytes.fromhex("5A0A0102030405060708090F") + ok])
    iasecc("key-info", "0215", [ias_header(False, bytes.fromhex("7E12FF12333300")) + ok])
    iasecc("key-info-gemalto", "0305", [ias_header(True, bytes.fromhex("7E1313FF343400")) + ok])
    iasecc("sign-route-b", "0206", [ok, ok, ias_header(False, bytes.fromhex("7E12FF12333300")) + ok, ok,
                                    bytes.fromhex("6100"), bytes(256) + ok])
    iasecc("sign-route-a", "0286", [ok, ok, bytes.fromhex("6A88"), ok, bytes.fromhex("6982"), ok, bytes(256) + ok])
    iasecc("sign-gemalto", "0106", [ok, ok, ias_header(True, bytes.fromhex("7E13FF13343400")) + ok, ok, ok, ok,
                                    bytes(256) + ok])
    iasecc("decipher", "06C8", [ok, ok, ok, ok, bytes.fromhex("6110"), bytes(16) + ok])
    iasecc("ecdh", "0689", [ok, ok, ok, bytes.fromhex("6120"), bytes(32) + ok])
    iasecc("so-challenge", "06AA", [ok, bytes(8) + ok, ok])
    iasecc("so-key", "06CA", [ok, bytes(8) + ok, ok])
    iasecc("create", "021B", [ok, ias_fcp(0) + ok, ok, ok, bytes.fromhex("6A89")])

    # Key objects: public key SDOs of RSA (a long answer in two parts) and
    # EC, a generation, and wrapped answers (the status alone, and data).
    def ias_public(tag, kr, components):
        body = tlv("7F49", components)
        length = len(body)
        head = bytes([length]) if length < 0x80 else b"\x81" + bytes([length]) if length < 0x100 else \
            b"\x82" + length.to_bytes(2, "big")
        return tlv("70", b"\xbf" + bytes([tag, kr]) + head + body)

    rsa_public = ias_public(0xA0, 1, tlv("81", b"\xc5" * 256) + tlv("82", b"\x01\x00\x01"))
    ec_public = ias_public(0xA2, 1, tlv("06", bytes.fromhex("2A8648CE3D030107")) +
                           tlv("86", b"\x04" + bytes(range(1, 65))))
    iasecc("public-rsa", "020D", [rsa_public[:256] + bytes([0x61, len(rsa_public) - 256]), rsa_public[256:] + ok])
    iasecc("public-ec", "062D", [bytes.fromhex("6A88"), ec_public + ok])
    iasecc("generate", "064E", [ok, ok, ok, ok, ok, ok, rsa_public[:256] + bytes([0x61, len(rsa_public) - 256]),
                                rsa_public[256:] + ok])
    iasecc("free-key", "06CE", [rsa_public[:256] + bytes([0x61, len(rsa_public) - 256]), rsa_public[256:] + ok,
                                bytes.fromhex("6A88"), bytes.fromhex("6A88")])
    iasecc("delete-key", "060E", [ok, ok, bytes.fromhex("6A88"), ok, ok, bytes.fromhex("6A88")])
    iasecc("wrapped-status", "046C", [bytes.fromhex("990290008E08") + bytes(8) + ok])
    iasecc("wrapped-data", "046C", [bytes.fromhex("6120"), bytes.fromhex("871101") + bytes(16) +
                                    bytes.fromhex("990290008E08") + bytes(8) + ok])

    # EstEID: the answers of the generation-3 card (its application, the
    # version 03 05 00, control parameters with 85 02 or 82 05, the personal
    # data records, the key information record, the retry counter records,
    # signatures) and its certificates of tests/data/esteid.  The first
    # script byte picks generation 1 (even) or 3.
    esteid_auth = open(os.path.join(DATA, "esteid", "auth-cert.der"), "rb").read()
    ee_start = [ok, bytes.fromhex("030500") + ok]

    def ee_transparent(size):
        return tlv("62", tlv("82", b"\x01") + tlv("83", b"\xaa\xce") + tlv("85", size.to_bytes(2, "big"))
                   + tlv("8A", b"\x05"))

    def ee_records(count):
        return tlv("62", tlv("82", bytes([4, 0x41, 0, 0x32, count])) + tlv("83", b"\x50\x44") + tlv("8A", b"\x05"))

    ee_texts = [b"MANNIK", b"MARI-LIIS", b" ", b"N", b"EST", b"01.01.1980", b"48001010000", b"N0000001",
                b"01.01.2030", b"TALLINN", b"01.01.2025", b"ID-KAART", b" ", b" ", b" ", b"Test record"]
    ee_key_info = (tlv("A0", tlv("80", b"\x01") + tlv("83", b"\x80\x11\x00"))
                   + tlv("A0", tlv("80", b"\x02") + tlv("83", b"\x80\x01\x00")) + b"\x00\x00")

    def esteid(name, script, answers):
        emit("CardData", "esteid-" + name, b"\x08" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    esteid("records", "0101", ee_start + [ok, ee_records(16) + ok] + [t + ok for t in ee_texts])
    esteid("records-gen1", "0001", [ok, ok, ee_records(16) + ok] + [t + ok for t in ee_texts])
    esteid("certificate", "0111", ee_start + [ok, ee_transparent(len(esteid_auth)) + ok]
           + [esteid_auth[i:i + 256] + ok for i in range(0, len(esteid_auth), 256)])
    esteid("select-more", "0110", ee_start + [ok, bytes.fromhex("6110"), ee_transparent(847) + ok])
    esteid("tries", "0183", ee_start + [ok, ee_records(3) + ok, bytes.fromhex("800103900102830200") + ok])
    esteid("pins", "01848444", ee_start + [bytes.fromhex("63C2"), ok, bytes.fromhex("6985")])
    esteid("sign", "0185", ee_start + [ok, ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    esteid("decrypt", "01C6", ee_start + [ok, ok, ok, ok, ok, ok, ok, ok, bytes.fromhex("610B"), b"session key" + ok])
    # The EstEID profile over the same answers: application and version,
    # the personal data records 7 and 10, then the certificates with the
    # key information record.
    profile_answers = (ee_start + [ok, ok, ok, ee_records(16) + ok, ee_texts[6] + ok, ee_texts[10] + ok]
                       + [ok, ok, ee_transparent(len(esteid_auth)) + ok]
                       + [esteid_auth[i:i + 256] + ok for i in range(0, len(esteid_auth), 256)]
                       + [ok, ok, ee_records(1) + ok, ee_key_info + ok])
    emit("CardProfiles", "esteid", b"\x01" + b"".join(frame(a) for a in profile_answers))

    # The JCOP driver (9): the script is also the ATR its version is read
    # from; bit 0 of its first byte stores the applet's AID.  Each further
    # byte's low three bits are the operation, its high nibble the path.
    def jcop(name, script, answers):
        emit("CardData", "jcop-" + name, b"\x09" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def jcop_fcp(size, descriptor):
        return tlv("62", tlv("81", size.to_bytes(2, "big")) + tlv("82", bytes([descriptor])) + tlv("83", b"\x4b\x01"))

    jcop("select", "0100" + "10", [jcop_fcp(0x28, 1) + ok, ok, jcop_fcp(2048, 0x11) + ok])
    jcop("select-more", "0000", [bytes.fromhex("610B"), jcop_fcp(0x28, 1) + ok])
    jcop("read-tlv", "0021", [jcop_fcp(len(odf), 1) + ok, odf + ok])
    jcop("public-file", "0002", [jcop_fcp(2048, 0x11) + ok, b"\xa1\x00" + bytes(range(254)) + bytes.fromhex("6102"),
                                  bytes(2) + ok, bytes.fromhex("A003010001") + ok])
    jcop("public-reference", "0042", [bytes(range(256)) + ok, bytes.fromhex("010001") + ok])
    jcop("decrypt-halves", "004C", [ok, ok, ok, ok, b"\x00\x02" + bytes([0x55] * 200) + ok])
    jcop("sign", "0003", [jcop_fcp(2048, 0x11) + ok, ok, ok, bytes(range(256)) + ok])
    jcop("version", "00" + b"JCOP41V221".hex(), [ok] * 8)

    # The Cryptoflex driver and the Bull TBC80 driver on it (15, bit 0 of the
    # script's first byte the Bull driver, bit 1 a root path, bit 2 the
    # second PIN): each further byte's low three bits the operation, its
    # high nibble the path.
    def cryptoflex(name, script, answers):
        emit("CardData", "cryptoflex-" + name, b"\x0e" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def flex_info(size):
        return bytes.fromhex("0000") + size.to_bytes(2, "big") + bytes.fromhex("3F00 01 00 000000 01 0000")

    more = bytes.fromhex("610E")
    cryptoflex("select", "0000", [more, flex_info(0x40) + ok])
    cryptoflex("read-tlv", "0031", [more, more, more, flex_info(len(odf)) + ok, odf + ok])
    cryptoflex("read-past", "0031", [more, more, more, flex_info(0x400) + ok, odf + ok, b"" + ok])
    cryptoflex("sign", "0002", [more, flex_info(0) + ok, ok, bytes.fromhex("6180"), bytes(range(128)) + ok])
    cryptoflex("write", "0217", [more, more, flex_info(0x10) + ok, ok, ok])
    cryptoflex("bull-read", "0151", [more, flex_info(0x10)[:12] + ok, ok, odf + ok])
    cryptoflex("bull-decrypt", "0503", [ok, more, flex_info(0)[:12] + ok, bytes(4) + ok, ok,
                                        bytes(range(128)) + ok])
    # The Taglio driver (19, bit 0 of the script's first byte a long read
    # chunk, bit 1 a long write chunk): each further byte's low three bits
    # the operation, its high nibble the name (cardcf, mscp\\cmapfile,
    # mscp\\kxc01, mscp\\uvn00, the directory, cardid).
    def taglio(name, script, answers):
        emit("CardData", "taglio-" + name, b"\x13" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def taglio_fcp(size):
        return (bytes.fromhex("8002") + size.to_bytes(2, "big") + bytes.fromhex("820101 8308") + b"kxc01\0\0\0"
                + bytes.fromhex("8602437B"))

    certificate = bytes([0x30, 0x82, 0x01, 0x2C]) + b"taglio certificate " * 16
    stored = b"\x01\x00" + len(certificate).to_bytes(2, "little") + zlib.compress(certificate)
    taglio("select", "0000", [taglio_fcp(6) + ok])
    taglio("select-more", "0010", [bytes.fromhex("6110"), taglio_fcp(1376) + ok])
    taglio("read-compressed", "01A1", [taglio_fcp(len(stored)) + ok, stored + ok])
    taglio("properties", "0013" + "03", [bytes.fromhex("8102F000 84020010") + ok, bytes.fromhex("6104"),
                                         bytes.fromhex("0106") + ok])
    taglio("public-key", "0042", [bytes(range(256)) + ok, bytes.fromhex("010001") + ok])
    taglio("compute", "02C4", [ok, bytes.fromhex("6100"), bytes(range(256)) + ok])

    # The Taglio profile (CardProfiles 7) over the applet's answers: the
    # applet, cardid, the properties, a container map of two records (one
    # key with its certificate), then the info file of one custom entry.
    def cmap_record(name, flags, signature, exchange):
        units = name.encode("utf-16-le").ljust(80, b"\0")
        return units + bytes([flags, 0]) + signature.to_bytes(2, "little") + exchange.to_bytes(2, "little")

    cmap = cmap_record("alpha", 3, 1024, 0) + cmap_record("0x8101", 0, 0, 2048)
    info_file = bytes(9) + bytes.fromhex("0101 0A") + b"mscp\\uvn00" + bytes.fromhex("0204") + b"note"
    profile_answers = [ok, taglio_fcp(16) + ok, bytes(range(16)) + ok, bytes.fromhex("0106") + ok,
                       bytes.fromhex("84020010") + ok, taglio_fcp(len(cmap)) + ok, cmap + ok,
                       taglio_fcp(len(stored)) + ok, stored + ok, taglio_fcp(len(info_file)) + ok, info_file + ok]
    emit("CardProfiles", "taglio", b"\x07" + b"".join(frame(a) for a in profile_answers))

    # The eGate driver (16, bit 0 of the script's first byte a root path,
    # bit 1 the security officer's key): each further byte's low three bits
    # the operation, bit 3 key 1 (or generation), its high nibble the path.
    def egate(name, script, answers):
        emit("CardData", "egate-" + name, b"\x10" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def egate_header(size, fid=0x1012, kind=0x01):
        return bytes.fromhex("0000") + size.to_bytes(2, "big") + fid.to_bytes(2, "big") + bytes([kind]) + \
            bytes.fromhex("00 0101 11 0103 000000")

    public = bytes.fromhex("0087") + b"\x01" + bytes(range(128)) + bytes.fromhex("01000100")
    egate("public-key", "0003", [more, more, more, egate_header(len(public) + 3) + ok, public + bytes(3) + ok])
    egate("count-import", "0004", [more, more, more, egate_header(138) + ok, public + bytes(3) + ok, more, more,
                                   more, egate_header(400, 0x0012) + ok, ok] + [ok] * 6)
    egate("decrypt", "0002", [more, more, more, egate_header(400, 0x0012) + ok, ok, bytes.fromhex("6180"),
                              bytes(range(128)) + ok])
    egate("decrypt-halves", "00C2", [more, more, more, egate_header(900, 0x0012) + ok, ok, ok,
                                     bytes.fromhex("6100"), bytes(256) + ok])
    entry = bytes.fromhex("0020 4401 01") + bytes(11)
    directory = bytes.fromhex("1000 5015 38") + bytes(11)
    egate("delete-all", "0286", [more, more, more, egate_header(0x1000, 0x3F00, 0x38) + ok, ok, directory + ok,
                                 bytes.fromhex("6A82"), more, egate_header(0x1000, 0x5015, 0x38) + ok,
                                 entry + ok, entry[:3] + ok] + [ok] * 8)
    egate("create-ef", "0035", [more, more, egate_header(0x1000, 0x5015, 0x38) + ok, ok, ok, ok])
    # The SetCOS drivers (15): the script's first byte chooses 4.4, 4.3 or
    # 3.4; each further byte's low three bits are the operation, its high
    # nibble the path.  The answers carry files of the simulated card's
    # image.
    def setcos(name, script, answers):
        emit("CardData", "setcos-" + name, b"\x0f" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def setcos_fci(size, descriptor):
        return tlv("6F", tlv("81", size.to_bytes(2, "big")) + tlv("82", bytes([descriptor]))
                   + tlv("83", b"\x4b\x01") + tlv("8A", b"\x05"))

    setcos_image = {path.hex().upper(): content
                    for path, content in read_image(os.path.join(DATA, "setcos", "image-44.txt"))}
    setcos_odf = setcos_image["3F0050155031"]
    setcos_prkdf = setcos_image["3F0050154402"]
    setcos("select", "0000", [bytes.fromhex("6110"), setcos_fci(0x28, 1) + ok])
    setcos("read-tlv", "0021", [setcos_fci(len(setcos_prkdf), 1) + ok, setcos_prkdf + ok])
    setcos("read-odf", "0001", [setcos_fci(len(setcos_odf), 1) + ok, setcos_odf + ok])
    setcos("public-key", "0002", [setcos_fci(1, 0x11) + ok, bytes.fromhex("0020080000110000") + ok,
                                  b"\x08\x00" + bytes(range(254)) + bytes.fromhex("6102"), bytes(2) + ok,
                                  bytes.fromhex("0011010001") + ok])
    setcos("public-key-34", "0202", [setcos_fci(1, 0x11) + ok, bytes.fromhex("6106"), bytes.fromhex("0003080000") + ok])
    setcos("decrypt-parts", "00C4", [setcos_fci(1, 0x11) + ok, ok, ok, ok, ok,
                                     b"\x00\x02" + bytes([0x55] * 200) + bytes(1) + bytes(53) + ok])
    setcos("sign-card", "0003", [setcos_fci(1, 0x11) + ok, ok, ok, bytes.fromhex("6100"), bytes(range(256)) + ok])
    setcos("sign-raw", "00CB", [setcos_fci(1, 0x11) + ok, ok, ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    setcos("unblock", "0085", [bytes.fromhex("6985"), bytes.fromhex("63C2"), bytes.fromhex("63C1"),
                               bytes.fromhex("63C0"), ok])
    def fineid(name, script, answers):
        emit("CardData", "fineid-" + name, b"\x12" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    def fineid_fcp(size, descriptor):
        return tlv("62", tlv("80", size.to_bytes(2, "big")) + tlv("82", bytes([descriptor]))
                   + tlv("83", b"\x4b\x01") + tlv("8A", b"\x07"))

    myeid_info = bytes(5) + b"\x04\x01\x00" + bytes(7) + b"\xa1\xb2\xc3" + bytes(2)
    fineid("select", "0000", [fineid_fcp(0x28, 1) + ok])
    fineid("v3-sign", "0102", [fineid_fcp(1, 0x11) + ok, ok, ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    fineid("v3-ecdsa", "012A", [fineid_fcp(1, 0x11) + ok, ok, ok, ok, bytes.fromhex("6140"), bytes(64) + ok])
    fineid("v2-decipher", "00C3", [fineid_fcp(1, 0x11) + ok, ok, ok, ok, ok, bytes.fromhex("6100"),
                                   b"\x00\x02" + bytes([0x55] * 200) + bytes(54) + ok])
    fineid("myeid-info", "0285F5", [myeid_info + ok])
    fineid("myeid-pin", "0204", [myeid_info + ok, ok])
    fineid("myeid-generate", "0216", [myeid_info + ok, fineid_fcp(0x80, 0x38) + ok, ok, ok,
                                      bytes.fromhex("6180"), bytes(128) + ok])
    setcos("list", "0006", [setcos_fci(0, 0x38) + ok, bytes.fromhex("6C04"), bytes.fromhex("50314401") + ok,
                            setcos_fci(10, 1) + ok, setcos_fci(10, 1) + ok, setcos_fci(0, 0x38) + ok,
                            bytes.fromhex("6A82")])

    # The Proton and SND drivers (17): the script's first byte chooses
    # Proton (even) or SND (odd), bit 2 a remembered AID; each further
    # byte's low three bits are the operation, its high nibble the path.
    def proton_snd(name, script, answers):
        emit("CardData", "proton-snd-" + name, b"\x11" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in answers))

    snd_image = {path.hex().upper(): content
                 for path, content in read_image(os.path.join(DATA, "snd", "image.txt"))}
    snd_directory = snd_image["3F0050154401"]
    snd_fci = tlv("6F", tlv("80", len(snd_directory).to_bytes(2, "big")) + tlv("82", b"\x01"))
    proton_snd("snd-read-4401", "0301", [ok, snd_fci + ok, snd_directory + ok])
    proton_snd("snd-sign-256", "0342", [ok, snd_fci + ok, ok, ok, ok, bytes(range(256)) + ok])
    proton_snd("snd-pin-2", "0314", [ok, ok, bytes.fromhex("63C1")])
    proton_snd("proton-select", "0000", [bytes.fromhex("6D00"), bytes.fromhex("610C"),
                                         bytes.fromhex("000044010080010000000100") + ok])
    proton_snd("proton-decrypt", "002B", [ok, bytes.fromhex("6180"), bytes(range(128)) + ok])
    proton_snd("proton-sign", "0082", [ok, bytes.fromhex("6180"), bytes(range(128)) + ok])

    # The ActivIdentity driver (10): the script's second byte splits the
    # rest into a tag and a value buffer for the store's walks; its first
    # eight bytes are operations (low three bits; bit 4 the PKI applet).
    def activid(name, script, answers):
        emit("CardData", "activid-" + name, b"\x0a" + frame(script) + b"".join(frame(a) for a in answers))

    av_tags = bytes.fromhex("1400" "0101000001FE" "0101000002FFFF00" "010100000303")
    av_values = bytes.fromhex("0D02") + bytes(254) + bytes(255) + bytes(3)
    av_gc = bytes(28) + bytes.fromhex("0002" "0008")
    cplc = bytes.fromhex("9F7F2A") + bytes(range(42))
    activid("store", bytes([0x47, len(av_tags)]) + av_tags + av_values, [ok, cplc + ok])
    activid("store-past", bytes([0x47, 12]) + bytes.fromhex("0C00" "0101000001" "04" "0101000002" "C8")
            + bytes.fromhex("0E00AABBCCDD00112233445566778899"), [ok, cplc + ok])
    activid("cplc-more", bytes([0x40, 0]), [ok, bytes.fromhex("6C2D"), cplc + ok])
    activid("gc-settings", bytes([0x01, 0]), [ok, bytes.fromhex("6C20"), av_gc + ok])
    # An object read: applet properties, VERIFY, then each buffer's chunk;
    # the value compressed (the family's marker 01 without the length).
    av_value = b"\x01" + zlib.compress(certificate, 9)
    av_object_tags = bytes([8, 0]) + bytes.fromhex("0101000083") + b"\xff" + len(av_value).to_bytes(2, "little")
    av_object_values = len(av_value).to_bytes(2, "little") + av_value
    activid("object-compressed", bytes([0x83, 0]), [ok, av_gc + ok, ok, av_object_tags + ok,
                                                    av_object_values[:255] + ok]
            + [av_object_values[i:i + 255] + ok for i in range(255, len(av_object_values), 255)])
    activid("object-all", bytes([0x82, 0]), [ok, av_gc + ok, ok, av_tags + ok, av_values[:255] + ok,
                                             av_values[255:510] + ok, av_values[510:] + ok])
    activid("decrypt-halves", bytes([0xD5, 0]), [ok, ok, ok, bytes.fromhex("6100"), bytes(range(256)) + ok])
    activid("so-unblock", bytes([0x06, 0]), [bytes(8) + ok, ok])
    # Passport: the chip's answers under the harness's fixed session (mode
    # byte 04: DO99 and a right MAC, 05: DO87 of the data as well, 0C: the
    # MAC spoiled): EF.COM and DG2 of the simulated chip's image read whole,
    # DG2 in the blocks of 231 bytes the chip answers.
    pp_files = {}
    for line in open(os.path.join(DATA, "epassport", "image.txt")):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "ef":
            pp_files[parts[1][-4:]] = bytes.fromhex(parts[2])

    def passport(name, script, answers):
        emit("CardData", "passport-" + name, b"\x0d" + frame(bytes(script)) + b"".join(frame(a) for a in answers))

    passport("com", [0x1E], [b"\x04", b"\x05" + pp_files["011E"]])
    dg2 = pp_files["0102"]
    passport("dg2-blocks", [0x1D], [b"\x04"] + [b"\x05" + dg2[i:i + 231] for i in range(0, len(dg2), 231)])
    passport("spoiled-mac", [0x1E, 0x80], [b"\x0C", b"\x01\x61\x02"])
    # Buypass: the answers of the simulated card (tests/cardsim/buypass):
    # the serial number command, select answers with the size in bytes 7
    # and 8, the pocket table, EF(DIR) records through GET RESPONSE, the
    # card status, a key file's modulus, a request answer, the challenge and
    # a raw signature.  The driver selects its application first.
    logon = open(os.path.join(DATA, "buypass", "logon-cert.der"), "rb").read()

    def bp_fcp(size, descriptor=1):
        return tlv("62", tlv("82", bytes([descriptor])) + tlv("80", size.to_bytes(2, "big")) + tlv("83", b"\x14\x00"))

    bp_table = bytes([3]) + bytes([5, 0, 0, 1]) + bytes(10) + bytes([4, 0, 0, 1]) + bytes(10) + bytes(14) + b"\x00"
    bp_dir = tlv("61", tlv("4F", bytes.fromhex("A0000000881022010500")) + tlv("50", b"Buypass"))

    def buypass(name, script, answers):
        emit("CardData", "buypass-" + name, b"\x0b" + frame(bytes.fromhex(script))
             + b"".join(frame(a) for a in [ok] + answers))

    buypass("serial-status", "82", [ok, b"\x42" * 16 + b"BP123456" + ok, ok, bp_fcp(7) + ok,
                                     bytes.fromhex("00010000010002") + ok])
    buypass("records", "01", [bp_fcp(0, 2) + ok, bytes.fromhex("61%02X" % len(bp_dir)), bp_dir + ok,
                              bytes.fromhex("6A83")])
    buypass("pockets", "11", [ok, bp_fcp(len(bp_table)) + ok, bp_table + ok])
    buypass("certificate", "41", [bp_fcp(len(logon)) + ok] + [logon[i:i + 255] + ok for i in range(0, len(logon), 255)])
    buypass("public-key", "33", [ok, bp_fcp(642) + ok, bytes(range(255)) + ok, b"\x01" + ok, ok,
                                 bytes.fromhex("6109"), bytes(range(9)) + ok])
    buypass("sign", "CE", [ok, ok, ok, bytes.fromhex("6100"), bytes(256) + ok])
    buypass("random-pins", "0544", [ok, bytes(range(8)) + ok, ok, bytes.fromhex("63C2")])

    # The Buypass profile: the EF(DIR) record, then the answers of its card:
    # the serial number, the application, the pocket table and the pockets'
    # directory records (each file read after the application is selected
    # by the profile and again by the driver), the card status.
    bp_records = bytes(29 * 2)
    bp_profile = [tlv("61", tlv("4F", bytes.fromhex("A000000088102201050001")) + tlv("50", b"Buypass Test")),
                  ok, b"\x42" * 16 + b"BP123456" + ok, ok,
                  ok, ok, bp_fcp(len(bp_table)) + ok, bp_table + ok,
                  ok, ok, bp_fcp(len(bp_records)) + ok, bp_records + ok,
                  ok, bp_fcp(7) + ok, bytes.fromhex("00010000010002") + ok]
    emit("CardProfiles", "buypass", b"\x02" + b"".join(frame(a) for a in bp_profile))

    # The card cache's file: the card's section with its counter, named and
    # numbered items (time stamp, ':', the hex) and the unknown-status time.
    text = ("[FUZZ01]\nUpdateCount=7\n0102=1797501000:%s\n5015=1797500000:%s\n00001001=1797501500:0A0B0C0D\n"
            "[UnknownStatus]\ntime=1797400000\n" % (tokeninfo.hex().upper(), odf.hex().upper()))
    emit("CardData", "cache-file", b"\x03" + text.encode())
    emit("CardData", "cache-sealed", b"\x03[FUZZ01]\n0102=1797501000:!00112233\n")

    # The CT-API terminal's answers, one frame per CT_data call in the order
    # the reader asks: RESET CT, the manufacturer object, the functional
    # units, the ICC status, REQUEST ICC, a card answer, two keypad answers.
    def terminal(name, flags, atr_room, answers):
        emit("CardData", "ctapi-" + name, bytes([12, flags, atr_room]) + b"".join(frame(a) for a in answers))
    info = b"\x46\x0fUVNSMPAD10V1.23" + ok
    units = bytes.fromhex("81030140509000")
    status = bytes.fromhex("8001059000")
    atr = bytes.fromhex("3BD218008131FE58C90114") + bytes.fromhex("9001")
    terminal("keypad", 0x09, 64, [ok, info, units, status, atr, bytes.fromhex("6110"), bytes.fromhex("63C2"),
                                  bytes.fromhex("6401")])
    terminal("status-only", 0x05, 8, [ok, b"\x46\x0fUVNSMPAD101.2.3" + ok, units, status, ok, atr])
    terminal("dummy", 0x01, 64, [ok, b"\x46\x04UVNS" + ok, units, status, atr])

    # ---- PivCard ----------------------------------------------------------------
    # Data objects laid out as the PIV data model gives them, with the
    # image's RSA certificate and the public parts of its keys.
    select = tlv("61", tlv("4F", bytes.fromhex("A00000030800001000")) + tlv("79", tlv("4F", bytes.fromhex("A000000308"))))
    guid = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    fascn = bytes.fromhex("D4E739DA739CED39CE739D836858210842108421C84210C3EB")
    chuid = tlv("53", tlv("30", fascn) + tlv("34", guid) + tlv("35", b"20301231") + tlv("3E", b"") + b"\xfe\x00")
    ccc = tlv("53", tlv("F0", bytes.fromhex("A000000116FF0211223344556677889900AABBCCDD")) + tlv("F1", b"\x21")
              + tlv("F2", b"\x21") + bytes.fromhex("F300") + tlv("F4", b"\x00") + tlv("F5", b"\x10")
              + bytes.fromhex("F600F700FA00FB00FC00FD00FE00"))
    discovery = tlv("7E", tlv("4F", bytes.fromhex("A00000030800001000")) + tlv("5F2F", b"\x40\x00"))
    history = tlv("53", tlv("C1", b"\x01") + tlv("C2", b"\x00") + bytes.fromhex("F300FE00"))
    container = tlv("53", tlv("70", certificate) + tlv("71", b"\x00") + b"\xfe\x00")
    # A certificate stored compressed (CertInfo 01: gzip).
    compressed = tlv("53", tlv("70", gzip.compress(certificate, mtime=0)) + tlv("71", b"\x01") + b"\xfe\x00")
    modulus = subprocess.run(["openssl", "rsa", "-in", os.path.join(IMAGES, "rsa-key.pem"), "-noout", "-modulus"],
                             capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
    ec_spki = subprocess.run(["openssl", "ec", "-in", os.path.join(IMAGES, "ec-key.pem"), "-pubout", "-outform",
                              "DER"], capture_output=True, check=True).stdout
    rsa_answer = tlv("7F49", tlv("81", bytes.fromhex(modulus)) + tlv("82", b"\x01\x00\x01"))
    ec_answer = tlv("7F49", tlv("86", ec_spki[-65:]))

    def pair(key, answer):
        return frame(bytes.fromhex(key)) + frame(answer)

    objects = (pair("00A4", select) + pair("5FC102", chuid) + pair("5FC107", ccc) + pair("7E", discovery)
               + pair("5FC10C", history) + pair("5FC105", container) + pair("5FC10A", compressed))
    for kind in range(3):
        emit("PivCard", "piv-%d" % kind, bytes([kind]) + objects)
        emit("PivCard", "piv-rsa-%d" % kind, bytes([kind]) + objects + pair("0047", rsa_answer))
        emit("PivCard", "piv-ec-%d" % kind, bytes([kind]) + objects + pair("0047", ec_answer))
    emit("PivCard", "piv-version", b"\x01" + objects + pair("00FD", b"\x05\x04\x01") + pair("00F8", b"\x00\xbc\x61\x4e"))
    emit("PivCard", "piv-witness", b"\x00" + objects + pair("0087", tlv("7C", tlv("80", bytes(range(1, 9))))))


if __name__ == "__main__":
    main()
