# The instrumented trees (sanitizers, fuzzing) build each layer in batches
# of sources compiled as one (a unity build): the headers a layer's sources
# share are parsed, and their inline code compiled, once a batch.  The plain
# tree, which is shipped, compiles each source on its own.
if(UVN_SANITIZE OR UVN_FUZZ OR UVN_TSAN)
  set(UVN_UNITY ON)
else()
  set(UVN_UNITY OFF)
endif()

# The sources compiled alone even there: each declares a file-local name
# that another source of its layer declares differently (or includes a
# header that does not stand a second inclusion).  A new source that clashes
# with its batch goes here.
set(UVN_UNITY_ALONE
    der/cms/CDerPkcs7Enveloped.cpp
    der/cms/DerPkcs12.cpp
    der/crypto/RsaGenerate.cpp
    der/crypto/RsaPrime.cpp
    der/crypto/Sha256X86.cpp
    der/identity/WebResource.cpp
    foundation/config/CConfigFileEdit.cpp
    foundation/config/CConfigFileUpgrade.cpp
    foundation/config/CConfigLists.cpp
    foundation/config/ConfigCommands.cpp
    foundation/config/ConfigLocations.cpp
    foundation/helper/EventLog.cpp
    foundation/helper/SystemInfo.cpp
    foundation/trace/TraceControl.cpp
    foundation/trace/TraceHooks.cpp
    foundation/trace/TraceReport.cpp
    pkcs11/cards/CardConfig.cpp
    pkcs11/cards/CardFactory.cpp
    pkcs11/cards/piv/CCardPIVVariants.cpp
    pkcs11/frontend/CEngineDigest.cpp
    pkcs11/frontend/CEngineKeyGenEcc.cpp
    pkcs11/frontend/CryptoKiSlots.cpp
    pkcs11/frontend/CryptoKiSoftTokens.cpp
    pkcs11/frontend/ModuleSerialNumber.cpp
    pkcs11/frontend/Pkcs12Crypto.cpp
    pkcs11/frontend/SessionObjects.cpp
    pkcs11/profiles/piv/CProfilePIVInit.cpp
    pkcs11/profiles/pkcs15/CProfilePKCS15Write.cpp
    pkcs11/readers/CReaderPCSC.cpp
    pkcs11/tokens/HandlerSCObjects.cpp
    platform/DataProtection.cpp
    platform/EventLog.cpp
    platform/NamedEvent.cpp
    platform/NamedMutex.cpp
    platform/ResourceData.cpp
)
foreach(src ${UVN_UNITY_ALONE})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
