#!/usr/bin/env python3
"""Writes image.txt, the LDS application of the simulated passport chip.

The holder is the specimen of ICAO Doc 9303's BAC worked example (document
L898902C, born 1969-08-06, expiring 1994-06-23), so that the chip's MRZ
information is "L898902C<369080619406236".  EF.COM lists DG1 and DG2; DG1
holds the TD3 machine-readable zone; DG2 a face record whose image bytes
are generated filler (1,800 bytes, so that the file spans several READ
BINARY blocks); EF.SOD a CMS SignedData made by OpenSSL over the SHA-256
hashes of DG1 and DG2 with a throwaway key (signer key and certificate are
not kept).

Run from this folder: python3 make_epassport_image.py
"""
import hashlib
import os
import subprocess
import tempfile

WEIGHTS = (7, 3, 1)


def check_digit(text):
    total = 0
    for i, c in enumerate(text):
        if c.isdigit():
            v = int(c)
        elif c.isalpha():
            v = ord(c) - ord('A') + 10
        else:
            v = 0
        total += v * WEIGHTS[i % 3]
    return str(total % 10)


def length(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def tlv(tag, value):
    return bytes.fromhex(tag) + length(len(value)) + value


def mrz_lines(number, birth, sex, expiry, optional):
    line1 = 'P<UTOERIKSSON<<ANNA<MARIA'.ljust(44, '<')
    number = number.ljust(9, '<')
    optional = optional.ljust(14, '<')
    body = (number + check_digit(number) + 'UTO' + birth + check_digit(birth) + sex + expiry +
            check_digit(expiry) + optional + check_digit(optional))
    composite = (number + check_digit(number) + birth + check_digit(birth) + expiry + check_digit(expiry) +
                 optional + check_digit(optional))
    line2 = body + check_digit(composite)
    assert len(line1) == 44 and len(line2) == 44
    return line1 + line2


def dg1(mrz):
    return tlv('61', tlv('5F1F', mrz.encode()))


def dg2():
    filler = bytes((i * 37 + 11) & 0xFF for i in range(1800))
    header = tlv('87', b'\x01\x01') + tlv('88', b'\x00\x08')
    record = tlv('A1', header) + tlv('5F2E', filler)
    return tlv('75', tlv('7F61', tlv('02', b'\x01') + tlv('7F60', record)))


def ef_com():
    return tlv('60', tlv('5F01', b'0107') + tlv('5F36', b'040000') + tlv('5C', b'\x61\x75'))


def ef_sod(groups):
    # LDSSecurityObject: version 0, SHA-256, the data-group hashes.
    def seq(*parts):
        return tlv('30', b''.join(parts))
    sha256 = tlv('06', bytes.fromhex('608648016503040201'))
    hashes = b''.join(seq(tlv('02', bytes([n])), tlv('04', hashlib.sha256(data).digest()))
                      for n, data in groups)
    lso = seq(tlv('02', b'\x00'), seq(sha256), seq(hashes))
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, 'k.pem'), os.path.join(tmp, 'c.pem')
        content, out = os.path.join(tmp, 'lso.der'), os.path.join(tmp, 'sod.der')
        with open(content, 'wb') as f:
            f.write(lso)
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                        '-nodes', '-keyout', key, '-out', cert, '-subj', '/C=UT/CN=Document Signer Test',
                        '-days', '3650'], check=True, capture_output=True)
        subprocess.run(['openssl', 'cms', '-sign', '-binary', '-nodetach', '-outform', 'DER', '-in', content,
                        '-signer', cert, '-inkey', key, '-md', 'sha256', '-econtent_type', '2.23.136.1.1.1',
                        '-out', out], check=True, capture_output=True)
        with open(out, 'rb') as f:
            return tlv('77', f.read())


def main():
    mrz = mrz_lines('L898902C', '690806', 'F', '940623', 'ZE184226B')
    info = mrz[44:54] + mrz[57:64] + mrz[65:72]
    assert info == 'L898902C<369080619406236', info
    group1, group2 = dg1(mrz), dg2()
    files = [('011E', ef_com()), ('011D', ef_sod([(1, group1), (2, group2)])), ('0101', group1),
             ('0102', group2)]
    lines = ['# The LDS application of the simulated passport chip; made by make_epassport_image.py.',
             '# MRZ information: ' + info,
             'df 3F007F10 A0000002471001']
    lines += ['ef 3F007F10%s %s' % (fid, data.hex().upper()) for fid, data in files]
    with open('image.txt', 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
