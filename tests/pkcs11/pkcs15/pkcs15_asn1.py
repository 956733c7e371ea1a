"""The PKCS#15 card structures as pyasn1 types, written from the public
ASN.1 module of the PKCS#15 standard (and the ISO/IEC 7816-15 additions the
coder reads: the 'always' condition and the token description).  Only what
the coder supports is modelled; extension markers are left out.

The parameterised object frame tags its subclass and type attributes
explicitly, as the standard's module does for its dummy parameters.
"""
from pyasn1.type import char, namedtype, tag, univ, useful


def ctx(number, constructed=True):
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed if constructed else tag.tagFormatSimple,
                   number)


def app(number, constructed=False):
    return tag.Tag(tag.tagClassApplication, tag.tagFormatConstructed if constructed else tag.tagFormatSimple,
                   number)


def explicit(asn_type, number):
    return asn_type.subtype(explicitTag=ctx(number))


def implicit(asn_type, number, constructed=False):
    return asn_type.subtype(implicitTag=ctx(number, constructed))


class Identifier(univ.OctetString):
    pass


class Label(char.UTF8String):
    pass


class Path(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('path', univ.OctetString()),
        namedtype.OptionalNamedType('index', univ.Integer()),
        namedtype.OptionalNamedType('length', implicit(univ.Integer(), 0)))


class Url(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('url', char.PrintableString()))


class ReferencedValue(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('path', Path()),
        namedtype.NamedType('url', char.PrintableString()))


class ObjectValue(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('indirect', ReferencedValue()),
        namedtype.NamedType('direct', explicit(univ.Any(), 0)))


class AuthIdList(univ.SequenceOf):
    componentType = Identifier()


class InnerCondition(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('authId', Identifier()),
        namedtype.NamedType('always', univ.Null()),
        namedtype.NamedType('and', implicit(AuthIdList(), 1, True)),
        namedtype.NamedType('or', implicit(AuthIdList(), 2, True)))


class ConditionList(univ.SequenceOf):
    componentType = InnerCondition()


class SecurityCondition(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('authId', Identifier()),
        namedtype.NamedType('always', univ.Null()),
        namedtype.NamedType('and', implicit(ConditionList(), 1, True)),
        namedtype.NamedType('or', implicit(ConditionList(), 2, True)))


class AccessControlRule(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('accessMode', univ.BitString()),
        namedtype.NamedType('securityCondition', SecurityCondition()))


class AccessControlRules(univ.SequenceOf):
    componentType = AccessControlRule()


class CommonObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('label', Label()),
        namedtype.OptionalNamedType('flags', univ.BitString()),
        namedtype.OptionalNamedType('authId', Identifier()),
        namedtype.OptionalNamedType('userConsent', univ.Integer()),
        namedtype.OptionalNamedType('accessControlRules', AccessControlRules()))


class References(univ.SequenceOf):
    componentType = univ.Integer()


class CommonKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('iD', Identifier()),
        namedtype.NamedType('usage', univ.BitString()),
        namedtype.DefaultedNamedType('native', univ.Boolean(True)),
        namedtype.OptionalNamedType('accessFlags', univ.BitString()),
        namedtype.OptionalNamedType('keyReference', univ.Integer()),
        namedtype.OptionalNamedType('startDate', useful.GeneralizedTime()),
        namedtype.OptionalNamedType('endDate', implicit(useful.GeneralizedTime(), 0)),
        namedtype.OptionalNamedType('algReference', implicit(References(), 1, True)))


class AttributeTypeAndValue(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('type', univ.ObjectIdentifier()),
        namedtype.NamedType('value', univ.Any()))


class RelativeDistinguishedName(univ.SetOf):
    componentType = AttributeTypeAndValue()


class Name(univ.SequenceOf):
    componentType = RelativeDistinguishedName()


class KeyIdentifier(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('idType', univ.Integer()),
        namedtype.NamedType('idValue', univ.Any()))


class KeyIdentifiers(univ.SequenceOf):
    componentType = KeyIdentifier()


class CommonPrivateKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('subjectName', Name()),
        namedtype.OptionalNamedType('keyIdentifiers', implicit(KeyIdentifiers(), 0, True)))


class CommonPublicKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('subjectName', Name()))


class RsaKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('value', ObjectValue()),
        namedtype.NamedType('modulusLength', univ.Integer()),
        namedtype.OptionalNamedType('keyInfo', univ.Any()))


class EcKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('value', ObjectValue()),
        namedtype.OptionalNamedType('keyInfo', univ.Any()))


def pkcs15_object(name, class_type, subclass_type, type_type):
    """The PKCS15Object frame for one object kind."""
    fields = [namedtype.NamedType('commonObjectAttributes', CommonObjectAttributes()),
              namedtype.NamedType('classAttributes', class_type)]
    if subclass_type is not None:
        fields.append(namedtype.OptionalNamedType('subClassAttributes', explicit(subclass_type, 0)))
    fields.append(namedtype.NamedType('typeAttributes', explicit(type_type, 1)))
    return type(name, (univ.Sequence,), {'componentType': namedtype.NamedTypes(*fields)})


PrivateRsaKeyObject = pkcs15_object('PrivateRsaKeyObject', CommonKeyAttributes(), CommonPrivateKeyAttributes(),
                                    RsaKeyAttributes())
PrivateEcKeyObject = pkcs15_object('PrivateEcKeyObject', CommonKeyAttributes(), CommonPrivateKeyAttributes(),
                                   EcKeyAttributes())
PublicRsaKeyObject = pkcs15_object('PublicRsaKeyObject', CommonKeyAttributes(), CommonPublicKeyAttributes(),
                                   RsaKeyAttributes())
PublicEcKeyObject = pkcs15_object('PublicEcKeyObject', CommonKeyAttributes(), CommonPublicKeyAttributes(),
                                  EcKeyAttributes())


class PrivateKeyType(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('privateRSAKey', PrivateRsaKeyObject()),
        namedtype.NamedType('privateECKey', implicit(PrivateEcKeyObject(), 0, True)))


class PublicKeyType(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('publicRSAKey', PublicRsaKeyObject()),
        namedtype.NamedType('publicECKey', implicit(PublicEcKeyObject(), 0, True)))


class CommonSecretKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('keyLen', univ.Integer()))


class GenericSecretKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('value', ObjectValue()))


GenericSecretKeyObject = pkcs15_object('GenericSecretKeyObject', CommonKeyAttributes(),
                                       CommonSecretKeyAttributes(), GenericSecretKeyAttributes())


class SecretKeyType(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('genericSecretKey', GenericSecretKeyObject()),
        namedtype.NamedType('desKey', implicit(GenericSecretKeyObject(), 2, True)))


class CredentialIdentifier(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('idType', univ.Integer()),
        namedtype.NamedType('idValue', univ.Any()))


class CommonCertificateAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('iD', Identifier()),
        namedtype.DefaultedNamedType('authority', univ.Boolean(False)),
        namedtype.OptionalNamedType('identifier', CredentialIdentifier()))


class X509CertificateAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('value', ObjectValue()),
        namedtype.OptionalNamedType('subject', Name()),
        namedtype.OptionalNamedType('issuer', explicit(Name(), 0)),
        namedtype.OptionalNamedType('serialNumber', univ.Integer()))


X509CertificateObject = pkcs15_object('X509CertificateObject', CommonCertificateAttributes(), None,
                                      X509CertificateAttributes())


class CertificateType(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('x509Certificate', X509CertificateObject()),
        namedtype.NamedType('x509AttributeCertificate', implicit(X509CertificateObject(), 0, True)))


class CommonDataObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType('applicationName', Label()),
        namedtype.OptionalNamedType('applicationOID', univ.ObjectIdentifier()))


class OidDo(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('id', univ.ObjectIdentifier()),
        namedtype.NamedType('value', ObjectValue()))


OpaqueDataObject = pkcs15_object('OpaqueDataObject', CommonDataObjectAttributes(), None, ObjectValue())
OidDataObject = pkcs15_object('OidDataObject', CommonDataObjectAttributes(), None, OidDo())


class DataType(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('opaqueDO', OpaqueDataObject()),
        namedtype.NamedType('externalIDO', implicit(OpaqueDataObject(), 0, True)),
        namedtype.NamedType('oidDO', implicit(OidDataObject(), 1, True)))


class CommonAuthenticationObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('authId', Identifier()))


class PinAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('pinFlags', univ.BitString()),
        namedtype.NamedType('pinType', univ.Enumerated()),
        namedtype.NamedType('minLength', univ.Integer()),
        namedtype.NamedType('storedLength', univ.Integer()),
        namedtype.OptionalNamedType('maxLength', univ.Integer()),
        namedtype.DefaultedNamedType('pinReference', implicit(univ.Integer(0), 0)),
        namedtype.OptionalNamedType('padChar', univ.OctetString()),
        namedtype.OptionalNamedType('lastPinChange', useful.GeneralizedTime()),
        namedtype.OptionalNamedType('path', Path()))


PinObject = pkcs15_object('PinObject', CommonAuthenticationObjectAttributes(), None, PinAttributes())


class PathOrObjects(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('path', Path()),
        namedtype.NamedType('objects', explicit(univ.Any(), 0)))


ODF_KINDS = ['privateKeys', 'publicKeys', 'trustedPublicKeys', 'secretKeys', 'certificates',
             'trustedCertificates', 'usefulCertificates', 'dataObjects', 'authObjects']


class Pkcs15Objects(univ.Choice):
    componentType = namedtype.NamedTypes(
        *[namedtype.NamedType(name, explicit(PathOrObjects(), i)) for i, name in enumerate(ODF_KINDS)])


class Description(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('printable', char.PrintableString()),
        namedtype.NamedType('utf8', char.UTF8String()))


class LastUpdate(univ.Choice):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('generalizedTime', useful.GeneralizedTime()),
        namedtype.NamedType('referencedTime', ReferencedValue()))


class TokenInfo(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('version', univ.Integer()),
        namedtype.NamedType('serialNumber', univ.OctetString()),
        namedtype.OptionalNamedType('manufacturerID', Label()),
        namedtype.OptionalNamedType('label', implicit(Label(), 0)),
        namedtype.NamedType('tokenflags', univ.BitString()),
        namedtype.OptionalNamedType('seInfo', univ.SequenceOf(componentType=univ.Any())),
        namedtype.OptionalNamedType('recordInfo', implicit(univ.Sequence(), 1, True)),
        namedtype.OptionalNamedType('supportedAlgorithms',
                                    implicit(univ.SequenceOf(componentType=univ.Any()), 2, True)),
        namedtype.OptionalNamedType('issuerId', implicit(Label(), 3)),
        namedtype.OptionalNamedType('holderId', implicit(Label(), 4)),
        namedtype.OptionalNamedType('lastUpdate', explicit(LastUpdate(), 5)),
        namedtype.OptionalNamedType('description', explicit(Description(), 6)),
        namedtype.OptionalNamedType('preferredLanguage', char.PrintableString()))


class UnusedSpace(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('path', Path()),
        namedtype.OptionalNamedType('authId', Identifier()),
        namedtype.OptionalNamedType('accessControlRules', AccessControlRules()))


class Ddo(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('oid', univ.ObjectIdentifier()),
        namedtype.OptionalNamedType('odfPath', Path()),
        namedtype.OptionalNamedType('tokenInfoPath', implicit(Path(), 0, True)),
        namedtype.OptionalNamedType('unusedPath', implicit(Path(), 1, True)))


class DirRecord(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(app(1, True))
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('aid', univ.OctetString().subtype(implicitTag=app(15))),
        namedtype.OptionalNamedType('label', char.UTF8String().subtype(implicitTag=app(16))),
        namedtype.OptionalNamedType('path', univ.OctetString().subtype(implicitTag=app(17))),
        namedtype.OptionalNamedType('ddo', Ddo().subtype(implicitTag=app(19, True))))


# The top-level type of each structure by the name the tests use.
STRUCTURES = {
    'path': Path,
    'common': CommonObjectAttributes,
    'keyattributes': CommonKeyAttributes,
    'certattributes': CommonCertificateAttributes,
    'rules': AccessControlRules,
    'prkdf': PrivateKeyType,
    'pukdf': PublicKeyType,
    'skdf': SecretKeyType,
    'cdf': CertificateType,
    'dodf': DataType,
    'aodf': PinObject,
    'odfentry': Pkcs15Objects,
    'tokeninfo': TokenInfo,
    'unusedspace': UnusedSpace,
    'dir': DirRecord,
}
