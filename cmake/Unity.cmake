# Each layer is built in batches of sources compiled as one (a unity
# build): the headers a layer's sources share are parsed, and their inline
# code compiled, once a batch.  So is the test code (tests/CMakeLists.txt).
# -DUVN_UNITY=OFF compiles each source on its own.
option(UVN_UNITY "Compile the layers and the test code in batches of sources" ON)

# The sources compiled alone even in batched targets: each declares a
# file-local name that another source of its target declares differently
# (or, as the AVX-512 code of MontIfma.cpp, draws warnings of the compiler
# inlining across the batch).  A new source that clashes with its batch goes
# here.
set(UVN_UNITY_ALONE
    der/asn1/CDerKeyPair.cpp
    der/cms/CDerPkcs7.cpp
    der/cms/CDerPkcs7Enveloped.cpp
    der/cms/DerPkcs12.cpp
    der/crypto/EccPoint.cpp
    der/crypto/MontIfma.cpp
    der/crypto/RsaGenerate.cpp
    der/crypto/RsaPrime.cpp
    der/crypto/Sha256X86.cpp
    der/identity/WebResource.cpp
    foundation/config/CConfigFileEdit.cpp
    foundation/config/CConfigFileUpgrade.cpp
    foundation/config/CConfigLists.cpp
    foundation/config/ConfigCommands.cpp
    foundation/config/ConfigLocation.cpp
    foundation/config/ConfigLocations.cpp
    foundation/config/ConfigStatic.cpp
    foundation/helper/EventLog.cpp
    foundation/helper/Programs.cpp
    foundation/helper/ResourceCommands.cpp
    foundation/helper/SystemInfo.cpp
    foundation/trace/TraceControl.cpp
    foundation/trace/TraceHooks.cpp
    foundation/trace/TraceReport.cpp
    pkcs11/cards/CardConfig.cpp
    pkcs11/cards/CardFactory.cpp
    pkcs11/cards/piv/CCardPIVVariants.cpp
    pkcs11/frontend/CEngineDigest.cpp
    pkcs11/frontend/CEngineKeyGenEcc.cpp
    pkcs11/frontend/CEngineRsa.cpp
    pkcs11/frontend/CryptoKiSlots.cpp
    pkcs11/frontend/CryptoKiSoftTokens.cpp
    pkcs11/frontend/ModuleSerialNumber.cpp
    pkcs11/frontend/Pkcs12Crypto.cpp
    pkcs11/frontend/SessionObjects.cpp
    pkcs11/profiles/piv/CProfilePIVInit.cpp
    pkcs11/profiles/pkcs15/CProfilePKCS15.cpp
    pkcs11/profiles/pkcs15/CProfilePKCS15Config.cpp
    pkcs11/profiles/pkcs15/CProfilePKCS15Update.cpp
    pkcs11/profiles/pkcs15/CProfilePKCS15Write.cpp
    pkcs11/readers/CReaderPCSC.cpp
    pkcs11/tokens/CTokenVSC.cpp
    pkcs11/tokens/HandlerSCObjects.cpp
    platform/DataProtection.cpp
    platform/EventLog.cpp
    platform/NamedEvent.cpp
    platform/NamedMutex.cpp
    platform/ResourceData.cpp
    tests/der/asn1/CDerKeyPair_test.cpp
    tests/der/asn1/DerOid_test.cpp
    tests/der/cms/CDerPkcs10_test.cpp
    tests/der/cms/DerPkcs12_test.cpp
    tests/der/crypto/Cmac_test.cpp
    tests/der/crypto/Des_test.cpp
    tests/der/crypto/DigestContext_test.cpp
    tests/der/crypto/Digest_test.cpp
    tests/der/crypto/EccEcdsa_test.cpp
    tests/der/crypto/EccP256_test.cpp
    tests/der/crypto/EccThreads_test.cpp
    tests/der/crypto/Ecc_test.cpp
    tests/der/crypto/Hmac_test.cpp
    tests/der/crypto/Pbkdf2_test.cpp
    tests/der/crypto/Protect_test.cpp
    tests/der/crypto/Random_test.cpp
    tests/der/crypto/RsaPadding_test.cpp
    tests/der/crypto/RsaPrime_test.cpp
    tests/der/crypto/Rsa_test.cpp
    tests/der/identity/InstallationCheck_test.cpp
    tests/der/x509/CDerCert_test.cpp
    tests/der/x509/CertVerify_test.cpp
    tests/der/x509/DerName_test.cpp
    tests/foundation/config/CConfigFile_test.cpp
    tests/foundation/config/CConfigRegistry_test.cpp
    tests/foundation/config/CSettingsReader_test.cpp
    tests/foundation/config/ConfigCommands_test.cpp
    tests/foundation/config/ConfigLocations_test.cpp
    tests/foundation/helper/CLibrary_test.cpp
    tests/foundation/helper/Components_test.cpp
    tests/foundation/helper/Pattern_test.cpp
    tests/foundation/helper/ProductIdentityImages_test.cpp
    tests/foundation/helper/ProductIdentity_test.cpp
    tests/foundation/helper/Programs_test.cpp
    tests/foundation/helper/ProtectedMode_test.cpp
    tests/foundation/helper/RegistryHelper_test.cpp
    tests/foundation/helper/SoftTokenPosition_test.cpp
    tests/foundation/helper/SystemInfo_test.cpp
    tests/foundation/helper/Version_test.cpp
    tests/foundation/helper/Workstation_test.cpp
    tests/foundation/language/LanguageConfig_test.cpp
    tests/foundation/trace/TraceAnalysis_test.cpp
    tests/foundation/trace/TraceFiles_test.cpp
    tests/pkcs11/frontend/CEngineEcc_test.cpp
    tests/pkcs11/frontend/CEngineKeyGen_test.cpp
    tests/pkcs11/frontend/CEngineRsa_test.cpp
    tests/pkcs11/frontend/CEngineSecret_test.cpp
    tests/pkcs11/frontend/CipherSelfTest_test.cpp
    tests/pkcs11/frontend/EngineKeyCache_test.cpp
    tests/pkcs11/frontend/ModuleAsymmetric_test.cpp
    tests/pkcs11/frontend/ModuleAttributeTable_test.cpp
    tests/pkcs11/frontend/ModuleCrypto_test.cpp
    tests/pkcs11/frontend/ModuleFork_test.cpp
    tests/pkcs11/frontend/ModuleHelpers_test.cpp
    tests/pkcs11/frontend/ModuleKeyProtection_test.cpp
    tests/pkcs11/frontend/ModuleObjects_test.cpp
    tests/pkcs11/frontend/ModulePkcs12_test.cpp
    tests/pkcs11/frontend/ModuleSecret_test.cpp
    tests/pkcs11/frontend/ModuleSessions_test.cpp
    tests/pkcs11/frontend/ModuleSoftTokenProcesses_test.cpp
    tests/pkcs11/frontend/ModuleStreaming_test.cpp
    tests/pkcs11/frontend/ModuleTraceSecrets_test.cpp
    tests/pkcs11/frontend/MyObject_test.cpp
    tests/pkcs11/frontend/Pkcs11Frame_test.cpp
    tests/pkcs11/frontend/Pkcs12Crypto_test.cpp
    tests/pkcs11/objects/CKeyECC_test.cpp
    tests/pkcs11/objects/RsaAttributes_test.cpp
    tests/pkcs11/profiles/ProfileBase_test.cpp
    tests/pkcs11/profiles/pkcs15/Profile7816_15_test.cpp
    tests/pkcs11/profiles/pkcs15/ProfileWrite_test.cpp
    tests/pkcs11/readers/CReader_test.cpp
    tests/pkcs11/readers/PcscLayer_test.cpp
    tests/pkcs11/tokens/CTokenPinPolicy_test.cpp
    tests/pkcs11/tokens/CTokenSC_test.cpp
    tests/pkcs11/tokens/CTokenVSC_test.cpp
    tests/pkcs11/tokens/HandlerSCPin_test.cpp
    tests/pkcs11/tokens/HandlerSC_test.cpp
    tests/pkcs11/tokens/ModuleCardMechanisms_test.cpp
    tests/pkcs11/tokens/ModuleCardOsOpenSc_test.cpp
    tests/pkcs11/tokens/ModulePkcs15Card_test.cpp
    tests/pkcs11/tokens/ModulePkcs15OpenSc_test.cpp
    tests/pkcs11/tokens/ModulePkcs15Write_test.cpp
    tests/pkcs11/tokens/SupervisorThreads_test.cpp
    tests/pkcs11/types/support/P11KitConstants.cpp
    tests/platform/CryptoApi_test.cpp
    tests/platform/EventLog_test.cpp
)
# Source properties hold in the folder that sets them: each folder that
# defines batched targets calls uvn_unity_alone().
macro(uvn_unity_alone)
  foreach(src ${UVN_UNITY_ALONE})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endmacro()
uvn_unity_alone()
