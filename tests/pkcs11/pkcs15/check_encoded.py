#!/usr/bin/env python3
"""Reads every <structure>__<name>.der in a folder with the pyasn1 PKCS#15
definitions and prints one line of fields per file:

    <structure>__<name> key=value ...

A file that does not decode under DER rules, leaves bytes over, or is not
the DER encoding of what it decodes to is reported as "<file> ERROR ...".
The caller compares the fields with those of its own decoder.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pyasn1.codec.der import decoder, encoder  # noqa: E402

import pkcs15_asn1 as p15  # noqa: E402


def text(value):
    return bytes(value.asOctets()).hex() if hasattr(value, 'asOctets') else str(value)


def path_fields(prefix, p):
    out = {prefix: text(p['path'])}
    if p['index'].isValue:
        out[prefix + '.index'] = int(p['index'])
    if p['length'].isValue:
        out[prefix + '.length'] = int(p['length'])
    return out


def value_fields(v):
    name = v.getName()
    if name == 'indirect' and v['indirect'].getName() == 'path':
        return path_fields('path', v['indirect']['path'])
    return {'value': name}


def common_fields(c):
    out = {}
    if c['label'].isValue:
        out['label'] = str(c['label'])
    if c['authId'].isValue:
        out['authId'] = text(c['authId'])
    if c['accessControlRules'].isValue:
        out['rules'] = len(c['accessControlRules'])
    return out


def key_fields(k):
    return {'iD': text(k['iD']), 'native': int(bool(k['native']))}


def frame_fields(frame):
    out = common_fields(frame['commonObjectAttributes'])
    t = frame['typeAttributes']
    return out, t


def fields(structure, value):
    out = {}
    if structure == 'path':
        out = path_fields('path', value)
    elif structure == 'common':
        out = common_fields(value)
    elif structure == 'keyattributes':
        out = key_fields(value)
    elif structure == 'rules':
        out = {'rules': len(value)}
    elif structure in ('prkdf', 'pukdf'):
        frame = value.getComponent()
        out, t = frame_fields(frame)
        out['kind'] = value.getName()
        out.update(key_fields(frame['classAttributes']))
        out.update(value_fields(t['value']))
        if 'modulusLength' in t and t['modulusLength'].isValue:
            out['modulus'] = int(t['modulusLength'])
    elif structure == 'cdf':
        frame = value.getComponent()
        out, t = frame_fields(frame)
        out['iD'] = text(frame['classAttributes']['iD'])
        out['authority'] = int(bool(frame['classAttributes']['authority']))
        out.update(value_fields(t['value']))
        out['subject'] = int(t['subject'].isValue)
        out['issuer'] = int(t['issuer'].isValue)
    elif structure == 'dodf':
        frame = value.getComponent()
        out, t = frame_fields(frame)
        out['kind'] = value.getName()
        c = frame['classAttributes']
        if c['applicationName'].isValue:
            out['application'] = str(c['applicationName'])
        if c['applicationOID'].isValue:
            out['applicationOid'] = str(c['applicationOID'])
        if value.getName() == 'oidDO':
            out['id'] = str(t['id'])
            out.update(value_fields(t['value']))
        else:
            out.update(value_fields(t))
    elif structure == 'tokeninfo':
        out = {'version': int(value['version']), 'serial': text(value['serialNumber'])}
        if value['label'].isValue:
            out['label'] = str(value['label'])
        if value['lastUpdate'].isValue:
            last = value['lastUpdate']
            out['lastUpdate'] = (str(last['generalizedTime']) if last.getName() == 'generalizedTime'
                                 else text(last['referencedTime']['path']['path']))
        if value['description'].isValue:
            out['description'] = str(value['description'].getComponent())
        if value['preferredLanguage'].isValue:
            out['language'] = str(value['preferredLanguage'])
    elif structure == 'unusedspace':
        out = path_fields('path', value['path'])
        if value['authId'].isValue:
            out['authId'] = text(value['authId'])
        if value['accessControlRules'].isValue:
            out['rules'] = len(value['accessControlRules'])
    return out


def main(folder):
    status = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.der'):
            continue
        structure = name.split('__', 1)[0]
        data = open(os.path.join(folder, name), 'rb').read()
        label = name[:-4]
        try:
            value, rest = decoder.decode(data, asn1Spec=p15.STRUCTURES[structure]())
            if rest:
                raise ValueError('%d bytes left over' % len(rest))
            if encoder.encode(value) != data:
                raise ValueError('not the DER encoding of its value')
            found = fields(structure, value)
        except Exception as error:  # every failure is reported, none ends the run
            print('%s ERROR %s' % (label, str(error).splitlines()[0][:200]))
            status = 1
            continue
        print(label + ''.join(' %s=%s' % (key, found[key]) for key in sorted(found)))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
