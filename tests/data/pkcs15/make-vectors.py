#!/usr/bin/env python3
"""Writes the PKCS#15 coder's vector files (<structure>.vec in this folder).

Good samples are encoded with the pyasn1 definitions of the PKCS#15 module
(tests/pkcs11/pkcs15/pkcs15_asn1.py), certificate names and serial
numbers are taken from a certificate made by OpenSSL; damaged samples are
made from good ones byte by byte.  Each line of a vector file:

    <name> <result> <re-encoding> <hex>

result is the decoder's expected result; re-encoding is "same" when the
coder's encoder must give the input back, a hex string when it must give
that, or "-" when it is not checked (decode-only structures, failures).
Run it again only to change the samples; the files are kept in the tree.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'pkcs11', 'profiles', 'pkcs15'))

from pyasn1.codec.der import decoder, encoder  # noqa: E402
from pyasn1.type import univ  # noqa: E402

import pkcs15_asn1 as p15  # noqa: E402

vectors = {}


def add(structure, name, result, data, reencoding='same'):
    if isinstance(data, str):
        data = bytes.fromhex(data.replace(' ', ''))
    if result != 0 and reencoding == 'same':
        reencoding = '-'
    vectors.setdefault(structure, []).append((name, result, reencoding, data.hex()))


def der(value):
    return encoder.encode(value)


def tlv(tag, *parts):
    """One element with a short-form length; parts are bytes or hex."""
    contents = b''.join(bytes.fromhex(part) if isinstance(part, str) else part for part in parts)
    assert len(contents) < 0x80
    return bytes([tag, len(contents)]) + contents


def path(efid, index=None, length=None):
    p = p15.Path()
    p['path'] = efid
    if index is not None:
        p['index'] = index
    if length is not None:
        p['length'] = length
    return p


def common(label=None, flags=None, auth_id=None, user_consent=None, rules=None):
    c = p15.CommonObjectAttributes()
    if label is not None:
        c['label'] = label
    if flags is not None:
        c['flags'] = univ.BitString(binValue=flags)
    if auth_id is not None:
        c['authId'] = auth_id
    if user_consent is not None:
        c['userConsent'] = user_consent
    if rules is not None:
        c['accessControlRules'] = rules
    return c


def key_attributes(key_id, usage, native=None, access=None, reference=None, start=None, end=None):
    k = p15.CommonKeyAttributes()
    k['iD'] = key_id
    k['usage'] = univ.BitString(binValue=usage)
    if native is not None:
        k['native'] = native
    if access is not None:
        k['accessFlags'] = univ.BitString(binValue=access)
    if reference is not None:
        k['keyReference'] = reference
    if start is not None:
        k['startDate'] = start
    if end is not None:
        k['endDate'] = end
    return k


def value_path(efid, index=None, length=None):
    v = p15.ObjectValue()
    v['indirect']['path'] = path(efid, index, length)
    return v


def rule(mode, condition):
    r = p15.AccessControlRule()
    r['accessMode'] = univ.BitString(binValue=mode)
    kind, member = condition
    if kind == 'authId':
        r['securityCondition']['authId'] = member
    elif kind == 'always':
        r['securityCondition']['always'] = univ.Null('')
    else:
        for i, auth_id in enumerate(member):
            r['securityCondition'][kind][i]['authId'] = auth_id
    return r


def rules(*items):
    s = p15.AccessControlRules()
    for i, item in enumerate(items):
        s[i] = item
    return s


def openssl_certificate():
    """subject, issuer (Name DER) and serial (INTEGER DER) of a certificate
    made by OpenSSL."""
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, 'k.pem')
        cert = os.path.join(work, 'c.der')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                        '-nodes', '-keyout', key, '-subj', '/C=SE/O=Vector/CN=Card holder', '-set_serial',
                        '4660', '-days', '2', '-outform', 'DER', '-out', cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = open(cert, 'rb').read()
    certificate, _ = decoder.decode(data)
    tbs = certificate[0]
    # version [0], serialNumber, signature, issuer, validity, subject
    serial = tbs[1]
    issuer, _ = decoder.decode(der(tbs[3]), asn1Spec=p15.Name())
    subject, _ = decoder.decode(der(tbs[5]), asn1Spec=p15.Name())
    return subject, issuer, int(serial)


def make_paths():
    add('path', 'efid-only', 0, der(path(b'\x3f\x00')))
    add('path', 'index-and-length-zero', 0, der(path(b'\x3f\x00', 0, 0)))
    assert der(path(b'\x3f\x00', 0, 0)).hex() == '300a04023f00020100800100'
    add('path', 'index-length', 0, der(path(b'\x3f\x00\x50\x15\x44\x00', 0x10, 0x1234)))
    # Only the length given: the index is written as its field stands.
    add('path', 'length-only', 0, der(path(b'\x50\x31', None, 5)), '300a04025031020100800105')
    add('path', 'no-octet-string', -3, '3003020100')
    add('path', 'index-too-big', -4, tlv(0x30, tlv(0x04, '3f00') + tlv(0x02, '0100000000')))
    add('path', 'cut-contents', -4, '300604023f')
    add('path', 'empty', -4, '')
    add('path', 'ignored-after-unknown', 0, tlv(0x30, tlv(0x04, '3f00') + tlv(0xA1, '0500')), '300404023f00')


def make_common():
    full = common('Signing key', '11', b'\x01', 1, rules(rule('1', ('authId', b'\x01'))))
    add('common', 'all-fields', 0, der(full))
    # An unknown first element hides the rest of the record.
    add('common', 'unknown-first', 0, tlv(0x30, tlv(0xA0, '0500'), der(common('Key'))[2:]), '3000')
    # Rules that do not decode are only traced; the bytes are kept.
    add('common', 'bad-rules-traced', 0, tlv(0x30, tlv(0x0C, b'Key'), tlv(0x30, tlv(0x81, '0500'))))
    add('common', 'no-bits', 0, tlv(0x30, '030100'), '3000')
    add('common', 'cut-label', -4, tlv(0x30, '0c05', b'Key'))


def make_key_attributes():
    add('keyattributes', 'native-default', 0, der(key_attributes(b'\x45', '01')))
    add('keyattributes', 'native-false', 0, der(key_attributes(b'\x45', '001', False, '1001', 2)))
    add('keyattributes', 'end-date-only', 0,
        der(key_attributes(b'\x45', '0010000001', end='20261217000000Z')))
    add('keyattributes', 'start-date-only', 0,
        der(key_attributes(b'\x45', '0010000001', start='20261217000000Z')))
    # The default written out is dropped on re-encoding.
    add('keyattributes', 'native-true-written', 0, tlv(0x30, '040145' '03020640' '0101ff'), '300704014503020640')
    add('keyattributes', 'only-id', -3, tlv(0x30, '040145'))
    add('keyattributes', 'empty-usage', -3, tlv(0x30, '040145' '0300'))
    # An all-zero bit string written with 8 unused bits is read and written
    # back in its valid form.
    add('keyattributes', 'zero-usage-padded', 0, tlv(0x30, '040145' '03020800'), '3006040145030100')


def make_rules():
    add('rules', 'always', 0, der(rules(rule('1', ('always', None)))))
    add('rules', 'auth-ids', 0, der(rules(rule('1', ('authId', b'\x01')), rule('01', ('authId', b'\x02')))))
    # Conditions with lists decode but cannot be written (-1).
    add('rules', 'and-list', 0, der(rules(rule('1', ('and', [b'\x01', b'\x02'])))), '-')
    add('rules', 'or-nested', 0, tlv(0x30, tlv(0x30, '03020780', tlv(0xA2, '040101', tlv(0xA1, '040102040103')))), '-')
    add('rules', 'not-condition', -4, tlv(0x30, tlv(0x30, '03020780' '800101')))
    add('rules', 'too-deep', -4, tlv(0x30, tlv(0x30, '03020780', tlv(0xA1, tlv(0xA2, tlv(0xA1, '040101'), '040102')))))
    nine = rules(*[rule('1', ('authId', bytes([i]))) for i in range(9)])
    eight = rules(*[rule('1', ('authId', bytes([i]))) for i in range(8)])
    add('rules', 'nine-rules', 0, der(nine), der(eight).hex())
    add('rules', 'no-condition', -4, tlv(0x30, tlv(0x30, '03020780')))
    add('rules', 'nine-conditions', -4, tlv(0x30, tlv(0x30, '03020780', tlv(0xA1, '040101' * 9))))
    add('rules', 'eight-conditions', 0, tlv(0x30, tlv(0x30, '03020780', tlv(0xA1, '040101' * 8))), '-')


def key_object(kind, label, key_id, usage, efid, modulus=None, key_info=None, subject=None, native=None,
               flags=None, auth_id=None, ec=False):
    choice = kind()
    frame = choice.getComponentByPosition(1 if ec else 0)
    frame['commonObjectAttributes'] = common(label, flags, auth_id)
    frame['classAttributes'] = key_attributes(key_id, usage, native)
    if subject is not None:
        frame['subClassAttributes']['subjectName'] = subject
    t = frame['typeAttributes']
    t['value'] = value_path(efid)
    if not ec:
        t['modulusLength'] = modulus
    if key_info is not None:
        t['keyInfo'] = univ.Any(key_info)
    return der(choice)


def make_keys(subject):
    sample = key_object(p15.PrivateKeyType, 'Key', b'\x45', '01', b'\x3f\x00\x50\x15', 2048)
    type_attributes = tlv(0xA1, tlv(0x30, tlv(0x30, '04043f005015'), '02020800'))
    assert sample == tlv(0x30, tlv(0x30, '0c034b6579'), tlv(0x30, '040145', '03020640'), type_attributes)
    add('prkdf', 'rsa-sample', 0, sample)
    add('prkdf', 'rsa-keyinfo-integer', 0,
        key_object(p15.PrivateKeyType, 'Key', b'\x45', '01', b'\x3f\x00\x50\x15', 1024, b'\x02\x01\x03'))
    add('prkdf', 'rsa-subject-private', 0,
        key_object(p15.PrivateKeyType, 'Signature', b'\x01\x02', '0010000001', b'\x3f\x00\x50\x15\x44\x01', 2048,
                   subject=subject, native=False, flags='11', auth_id=b'\x01'))
    ec = key_object(p15.PrivateKeyType, 'EC', b'\x46', '001', b'\x3f\x00\x50\x15\x44\x02', ec=True)
    add('prkdf', 'ec-key', 0, ec)
    # The type attributes' inner element carrying A0 instead of 30.
    inner = ec.find(bytes.fromhex('a10c300a'))
    assert inner > 0
    add('prkdf', 'ec-inner-a0', 0, ec[:inner + 2] + b'\xa0' + ec[inner + 3:], ec.hex())
    common_key = der(common('Key')) + der(key_attributes(b'\x45', '01'))
    add('prkdf', 'unsupported-a1', -6, b'\xa1' + sample[1:])
    add('prkdf', 'no-common', -3, tlv(0x30, '3000', der(key_attributes(b'\x45', '01')), type_attributes))
    add('prkdf', 'no-modulus', -3, tlv(0x30, common_key + tlv(0xA1, tlv(0x30, tlv(0x30, '04023f00')))))
    add('prkdf', 'value-not-path', -3,
        tlv(0x30, common_key + tlv(0xA1, tlv(0x30, tlv(0x13, b'url'.hex()) + tlv(0x02, '0800')))))
    add('prkdf', 'cut-type', -4, tlv(0x30, common_key + bytes.fromhex('a10c300a')))
    add('pukdf', 'rsa-public', 0, key_object(p15.PublicKeyType, 'Pub', b'\x45', '0100001',
                                             b'\x3f\x00\x50\x15\x45\x00', 2048, subject=subject))
    add('pukdf', 'ec-public', 0, key_object(p15.PublicKeyType, 'PubEC', b'\x46', '0000001',
                                            b'\x3f\x00\x50\x15\x45\x01', ec=True))
    add('pukdf', 'unsupported-a2', -6, 'a2020500')


def make_secret_keys():
    def secret(index):
        choice = p15.SecretKeyType()
        frame = choice.getComponentByPosition(index)
        frame['commonObjectAttributes'] = common('Secret')
        frame['classAttributes'] = key_attributes(b'\x07', '1100')
        frame['subClassAttributes']['keyLen'] = 128
        frame['typeAttributes']['value'] = value_path(b'\x3f\x00\x50\x15\x46\x00')
        return der(choice)

    add('skdf', 'generic', 0, secret(0), '-')
    add('skdf', 'des', 0, secret(1), '-')
    add('skdf', 'unsupported-a7', -6, 'a7020500', '-')


def make_certificates(subject, issuer, serial):
    def cert(index, label, cert_id, subject=None, issuer=None, serial=None, authority=None):
        choice = p15.CertificateType()
        frame = choice.getComponentByPosition(index)
        frame['commonObjectAttributes'] = common(label)
        frame['classAttributes']['iD'] = cert_id
        if authority is not None:
            frame['classAttributes']['authority'] = authority
        t = frame['typeAttributes']
        t['value'] = value_path(b'\x3f\x00\x50\x15\x43\x00')
        if subject is not None:
            t['subject'] = subject
        if issuer is not None:
            target = t['issuer']
            for i, rdn in enumerate(issuer):
                target[i] = rdn
        if serial is not None:
            t['serialNumber'] = serial
        return der(choice)

    add('cdf', 'x509-full', 0, cert(0, 'Card holder', b'\x45', subject, issuer, serial, True))
    add('cdf', 'subject-only', 0, cert(0, 'Subject', b'\x45', subject))
    add('cdf', 'issuer-only', 0, cert(0, 'Issuer', b'\x45', None, issuer))
    # An attribute certificate is read as an X.509 one and written back so.
    attribute = cert(1, 'Attribute', b'\x47', subject)
    add('cdf', 'attribute-tag', 0, attribute, '30' + attribute.hex()[2:])
    add('cdf', 'not-sequence-inside', -3, 'a0020500')
    add('cdf', 'value-missing', -3, tlv(0x30, der(common('Cert')) + tlv(0x30, '040145') + tlv(0xA1, '3000')))


def make_data_objects():
    def data(index, label, name=None, oid=None, value=None, oid_do=None):
        choice = p15.DataType()
        frame = choice.getComponentByPosition(index)
        frame['commonObjectAttributes'] = common(label)
        if name is not None:
            frame['classAttributes']['applicationName'] = name
        if oid is not None:
            frame['classAttributes']['applicationOID'] = oid
        if oid_do is None:
            target = frame['typeAttributes']
        else:
            frame['typeAttributes']['id'] = oid_do
            target = frame['typeAttributes']['value']
        target[value.getName()] = value.getComponent()
        return der(choice)

    add('dodf', 'opaque', 0, data(0, 'Data', 'App', '1.2.3.4', value_path(b'\x3f\x00\x50\x15\x47\x00')))
    add('dodf', 'external', 0, data(1, 'External', 'App', None, value_path(b'\x3f\x00\x50\x15\x47\x01')))
    add('dodf', 'oid', 0, data(2, 'Oid', 'App', None, value_path(b'\x3f\x00\x50\x15\x47\x02'), '1.3.6.1.4.1.99.1'))
    url = p15.ObjectValue()
    url['indirect']['url'] = 'http://card.example/data'
    # Values the coder does not model are kept and written back unchanged.
    add('dodf', 'url-value', 0, data(0, 'Url', 'App', None, url))
    add('dodf', 'oid-url-value', 0, data(2, 'OidUrl', 'App', None, url, '1.3.6.1.4.1.99.2'))
    class_attributes = p15.CommonDataObjectAttributes()
    class_attributes['applicationName'] = 'App'
    add('dodf', 'direct-value', 0,
        tlv(0x30, der(common('Direct')) + der(class_attributes) + tlv(0xA1, tlv(0xA0, '0403010203'))))
    # No application name or OID: the label is written as the name.
    no_name = data(0, 'Label', None, None, value_path(b'\x3f\x00\x50\x15\x47\x03'))
    add('dodf', 'label-as-application', 0, no_name,
        data(0, 'Label', 'Label', None, value_path(b'\x3f\x00\x50\x15\x47\x03')).hex())
    add('dodf', 'unknown-a2', -6, 'a2020500')
    add('dodf', 'bad-oid', -3, tlv(0x30, der(common('Oid')) + tlv(0x30, '060180') + tlv(0xA1, '300404023f00')))


def make_auth_objects():
    pin = p15.PinObject()
    pin['commonObjectAttributes'] = common('User PIN', '11')
    pin['classAttributes']['authId'] = b'\x01'
    a = pin['typeAttributes']
    a['pinFlags'] = univ.BitString(binValue='0000110001')
    a['pinType'] = 1
    a['minLength'] = 4
    a['storedLength'] = 8
    a['maxLength'] = 8
    a['pinReference'] = 0x81
    a['padChar'] = b'\xff'
    a['lastPinChange'] = '20261217000000Z'
    a['path'] = path(b'\x3f\x00\x50\x15')
    add('aodf', 'pin-full', 0, der(pin), '-')
    short = p15.PinObject()
    short['commonObjectAttributes'] = common('PIN')
    short['classAttributes']['authId'] = b'\x02'
    b = short['typeAttributes']
    b['pinFlags'] = univ.BitString(binValue='1')
    b['pinType'] = 0
    b['minLength'] = 4
    b['storedLength'] = 8
    add('aodf', 'pin-no-reference', 0, der(short), '-')
    add('aodf', 'biometric', -3, 'a0020500', '-')
    add('aodf', 'no-stored-length', -3,
        tlv(0x30, der(common('PIN')) + tlv(0x30, '040102') + tlv(0xA1, tlv(0x30, '03020780' '0a0100' '020104'))), '-')


def make_odf():
    entries = []
    for i, name in enumerate(['privateKeys', 'certificates']):
        o = p15.Pkcs15Objects()
        o[name]['path'] = path(bytes([0x44, 0x00 if i == 0 else 0x04]))
        entries.append(der(o))
    two = b''.join(entries)
    assert two.hex() == 'a00630040402' '4400' 'a40630040402' '4404'
    add('odf', 'two-paths', 0, two, '-')
    add('odf', 'bad-second-entry', -3, entries[0].hex() + 'a4020500', '-')
    add('odf', 'objects-inline', 0, tlv(0xA7, tlv(0xA0, '3000')), '-')
    many = b''.join(der(_odf_path(i)) for i in range(70))
    add('odf', 'seventy-entries', 0, many, '-')
    add('odf', 'empty', 0, b'', '-')
    add('odf', 'one-byte', -3, '00', '-')
    # The rest of a file larger than its entries: 00 or FF after them.
    add('odf', 'zero-padding', 0, two.hex() + '0000000000', '-')
    add('odf', 'ff-padding', 0, two.hex() + 'ffff', '-')


def _odf_path(i):
    o = p15.Pkcs15Objects()
    o[p15.ODF_KINDS[i % 9]]['path'] = path(bytes([0x44, i]))
    return o


def make_dir():
    record = p15.DirRecord()
    record['aid'] = bytes.fromhex('a000000063504b43532d3135')
    record['label'] = 'PKCS15 app'
    record['path'] = b'\x3f\x00\x50\x15'
    record['ddo']['oid'] = '1.2.840.113549.1.15.2'
    record['ddo']['odfPath'] = path(b'\x50\x31')
    record['ddo']['tokenInfoPath']['path'] = b'\x50\x32'
    full = der(record)
    add('dir', 'full', 0, full, '-')
    # The DDO's object identifier carried with tag 4F.
    at = full.find(b'\x73') + 2
    assert full[at] == 0x06
    add('dir', 'ddo-oid-4f', 0, full[:at] + b'\x4f' + full[at + 1:], '-')
    add('dir', 'no-aid', 0, tlv(0x61, tlv(0x50, b'App1'.hex())), '-')
    add('dir', 'empty-ddo', -3, tlv(0x61, tlv(0x4F, 'a000000063') + tlv(0x73, '')), '-')
    add('dir', 'cut', -4, '610a4f02a000', '-')


def token_info(**fields):
    t = p15.TokenInfo()
    t['version'] = fields.get('version', 0)
    t['serialNumber'] = fields.get('serial', b'\x12\x34\x56\x78')
    for name in ('manufacturerID', 'label', 'issuerId', 'holderId', 'preferredLanguage'):
        if name in fields:
            t[name] = fields[name]
    t['tokenflags'] = univ.BitString(binValue=fields.get('flags', '01'))
    if 'lastUpdate' in fields:
        t['lastUpdate']['generalizedTime'] = fields['lastUpdate']
    if 'lastUpdatePath' in fields:
        t['lastUpdate']['referencedTime']['path'] = path(fields['lastUpdatePath'])
    if 'description' in fields:
        t['description']['utf8'] = fields['description']
    return der(t)


def make_token_info():
    add('tokeninfo', 'minimal', 0, token_info())
    add('tokeninfo', 'full', 0, token_info(manufacturerID='Maker', label='Token', issuerId='Issuer',
                                           holderId='Holder', lastUpdate='20261217101500Z',
                                           preferredLanguage='en'))
    add('tokeninfo', 'last-update-path', 0, token_info(label='Token', lastUpdatePath=b'\x3f\x00\x50\x15\x55\x00'))
    add('tokeninfo', 'description', 0, token_info(label='Token', description='My card'))
    # After a description a preferred language is not read.
    both = token_info(description='My card', preferredLanguage='en')
    add('tokeninfo', 'description-before-language', 0, both, token_info(description='My card').hex())
    add('tokeninfo', 'no-flags', -3, tlv(0x30, '020100' '040412345678'))
    add('tokeninfo', 'no-version', -3, tlv(0x30, '040412345678' '030100'))
    add('tokeninfo', 'bad-last-update', -3, tlv(0x30, '020100' '040412345678' '030100' 'a5020500'))
    add('tokeninfo', 'zero-flags-padded', 0, tlv(0x30, '020100' '040412345678' '03020800'),
        tlv(0x30, '020100' '040412345678' '030100').hex())


def make_unused_space():
    def space(efid, index, length, auth_id=None, acl=None):
        s = p15.UnusedSpace()
        s['path'] = path(efid, index, length)
        if auth_id is not None:
            s['authId'] = auth_id
        if acl is not None:
            s['accessControlRules'] = acl
        return der(s)

    add('unusedspace', 'path-only', 0, space(b'\x3f\x00\x50\x15\x48\x00', 0, 512))
    add('unusedspace', 'with-rules', 0, space(b'\x3f\x00\x50\x15\x48\x00', 0x100, 0x200, b'\x01',
                                              rules(rule('1', ('always', None)), rule('01', ('authId', b'\x01')))))
    plain = space(b'\x3f\x00\x50\x15\x48\x01', 0, 64, b'\x01')
    extra = bytes.fromhex('a1020500')
    kept = bytes([0x30, len(plain) - 2 + len(extra)]) + plain[2:] + extra
    add('unusedspace', 'unknown-kept', 0, kept)
    add('unusedspace', 'no-path', -3, tlv(0x30, '040101'))
    add('unusedspace', 'bad-rule', -3, tlv(0x30, der(path(b'\x48\x00', 0, 16)) + tlv(0x30, tlv(0x30, '0500'))))


def main():
    subject, issuer, serial = openssl_certificate()
    make_paths()
    make_common()
    make_key_attributes()
    make_rules()
    make_keys(subject)
    make_secret_keys()
    make_certificates(subject, issuer, serial)
    make_data_objects()
    make_auth_objects()
    make_odf()
    make_dir()
    make_token_info()
    make_unused_space()
    for structure, rows in vectors.items():
        with open(os.path.join(HERE, structure + '.vec'), 'w') as out:
            out.write('# name result re-encoding hex (made by make-vectors.py)\n')
            for name, result, reencoding, data in rows:
                out.write('%s %d %s %s\n' % (name, result, reencoding, data or '-'))


if __name__ == '__main__':
    main()
