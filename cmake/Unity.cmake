# Each layer is built in batches of sources compiled as one (a unity
# build): the headers a layer's sources share are parsed, and their inline
# code compiled, once a batch.  So is the test code (tests/CMakeLists.txt).
# -DUVN_UNITY=OFF compiles each source on its own.
option(UVN_UNITY "Compile the layers and the test code in batches of sources" ON)

# The sources compiled alone even in batched targets: each declares a
# file-local name that another source of its target declares differently
# (or, as the AVX-512 code of MontIfma.cpp, draws warnings of the compiler
# inlining across the batch), or, as test sources whose fixtures live in an
# anonymous namespace, draws gcc's subobject-linkage warning once it is not
# the main file.  A new source that clashes with its batch goes here.
set(UVN_UNITY_ALONE
    agent/FillPassword.cpp
    client/CCacheStore.cpp
    client/CardCacheFiles.cpp
    client/CardLogon.cpp
    client/PinCache.cpp
    client/CertificateIds.cpp
    client/SlotHelpers.cpp
    client/TokenCrypto.cpp
    client/TokenCryptoTables.cpp
    client/TokenHelpers.cpp
    client/TokenTexts.cpp
    der/asn1/CDerKeyPair.cpp
    der/cms/CDerPkcs7.cpp
    der/cms/CDerPkcs7Enveloped.cpp
    der/cms/DerPkcs12.cpp
    der/crypto/EccP521.cpp
    der/crypto/EccPoint.cpp
    der/crypto/MontIfma.cpp
    der/crypto/RsaGenerate.cpp
    der/crypto/RsaPrime.cpp
    der/crypto/Sha256X86.cpp
    der/identity/WebResource.cpp
    der/x509/CertificateText.cpp
    foundation/config/CConfigFileEdit.cpp
    foundation/config/CConfigFileUpgrade.cpp
    foundation/config/CConfigLists.cpp
    foundation/config/ConfigCommands.cpp
    foundation/config/ConfigLocation.cpp
    foundation/config/ConfigLocations.cpp
    foundation/config/ConfigStatic.cpp
    foundation/helper/EventLog.cpp
    # Alone, so that only the deliverables that transfer files link libcurl.
    foundation/helper/Net.cpp
    foundation/helper/Programs.cpp
    foundation/helper/ResourceCommands.cpp
    foundation/helper/SystemInfo.cpp
    foundation/trace/TraceControl.cpp
    foundation/trace/TraceHooks.cpp
    foundation/trace/TraceReport.cpp
    # The MIFARE profile, its card and its tests stand alone.
    pkcs11/profiles/mifare/CProfileMifare.cpp
    tests/cardsim/mifare/MifareCard.cpp
    tests/pkcs11/profiles/mifare/ProfileMifareModule_test.cpp
    tests/pkcs11/profiles/mifare/ProfileMifare_test.cpp
    # The ACS family's sources stand alone: they keep the batches of the
    # other families as they were.
    pkcs11/cards/acs/CCardACS.cpp
    pkcs11/profiles/acs/CProfileACS.cpp
    tests/cardsim/acs/AcsCard.cpp
    tests/pkcs11/cards/acs/CardACS_test.cpp
    tests/pkcs11/cards/acs/CardACSPcsc_test.cpp
    tests/pkcs11/profiles/acs/ProfileACS_test.cpp
    # So do the JCOP and ActivIdentity families' sources.
    pkcs11/cards/activid/CCardActivId.cpp
    pkcs11/cards/activid/CCardActivIdObjects.cpp
    pkcs11/cards/jcop/CCardJcop.cpp
    pkcs11/cards/jcop/CCardJcopKeys.cpp
    tests/cardsim/activid/ActivIdCard.cpp
    tests/cardsim/jcop/JcopCard.cpp
    tests/pkcs11/cards/activid/CardActivId_test.cpp
    tests/pkcs11/cards/jcop/CardJcop_test.cpp
    tests/pkcs11/cards/jcop/CardJcopPcsc_test.cpp
    # So do the passport family's.
    pkcs11/cards/taglio/CCardTaglio.cpp
    pkcs11/profiles/taglio/CProfileTaglio.cpp
    tests/cardsim/taglio/TaglioCard.cpp
    tests/pkcs11/cards/taglio/CardTaglio_test.cpp
    tests/pkcs11/profiles/taglio/ProfileTaglio_test.cpp
    pkcs11/cards/passport/CCardPassport.cpp
    pkcs11/profiles/passport/CProfilePassport.cpp
    tests/cardsim/passport/PassportCard.cpp
    tests/pkcs11/cards/passport/CardPassport_test.cpp
    tests/pkcs11/cards/passport/CardPassportPcsc_test.cpp
    tests/pkcs11/profiles/passport/ProfilePassport_test.cpp
    # So do the Buypass family's.
    pkcs11/cards/buypass/CCardBuypass.cpp
    pkcs11/cards/buypass/CCardBuypassKeys.cpp
    pkcs11/profiles/buypass/CProfileBuypass.cpp
    pkcs11/profiles/buypass/CProfileBuypassObjects.cpp
    pkcs11/profiles/buypass/CProfileBuypassStatus.cpp
    tests/cardsim/buypass/BuypassCard.cpp
    tests/pkcs11/cards/buypass/CardBuypass_test.cpp
    tests/pkcs11/profiles/buypass/ProfileBuypass_test.cpp
    tests/plugin/PlgFiles_test.cpp
    # So do the Cryptoflex and Bull families' sources.
    pkcs11/cards/bull/CCardBull.cpp
    tests/pkcs11/cards/bull/CardBull_test.cpp
    pkcs11/cards/cryptoflex/CCardCryptoflex.cpp
    tests/cardsim/cryptoflex/CryptoflexCard.cpp
    tests/cardsim/bull/BullCard.cpp
    tests/pkcs11/cards/cryptoflex/CardCryptoflex_test.cpp
    tests/pkcs11/cards/cryptoflex/CardCryptoflexPcsc_test.cpp
    # And the eGate family's.
    pkcs11/cards/egate/CCardEgate.cpp
    tests/cardsim/egate/EgateCard.cpp
    tests/pkcs11/cards/egate/CardEgate_test.cpp
    # And the SetCOS family's.
    pkcs11/cards/setcos/CCardSetec.cpp
    pkcs11/cards/setcos/CCardSetecPins.cpp
    pkcs11/cards/setcos/CCardSetecFiles.cpp
    tests/cardsim/setcos/SetcosCard.cpp
    tests/pkcs11/cards/setcos/CardSetec_test.cpp
    tests/pkcs11/cards/setcos/CardSetecFiles_test.cpp
    tests/pkcs11/profiles/pkcs15/ProfileSetcosKeys_test.cpp
    # And the FINEID and MyEID families'.
    pkcs11/cards/fineid/CCardFineid.cpp
    tests/cardsim/fineid/FineidCard.cpp
    tests/pkcs11/cards/fineid/CardFineid_test.cpp
    # And the Proton and SND families'.
    pkcs11/cards/proton/CCardProton.cpp
    pkcs11/cards/snd/CCardSND.cpp
    tests/cardsim/proton/ProtonCard.cpp
    tests/cardsim/snd/SndCard.cpp
    tests/pkcs11/cards/proton/CardProton_test.cpp
    tests/pkcs11/cards/proton/CardProtonPcsc_test.cpp
    tests/pkcs11/cards/snd/CardSnd_test.cpp
    pkcs11/cards/CardConfig.cpp
    pkcs11/cards/CardFactory.cpp
    pkcs11/cards/dotnet/CCardDotNet.cpp
    pkcs11/cards/dotnet/CCardDotNetCalls.cpp
    pkcs11/cards/gemplus/CCardGemplus.cpp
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
    # The provider token speaks the CryptoAPI's DWORD, which pcsc-lite
    # declares otherwise.
    pkcs11/tokens/CTokenCSP.cpp
    pkcs11/tokens/CTokenCSPObjects.cpp
    tests/pkcs11/tokens/CTokenCSP_test.cpp
    tests/pkcs11/tokens/ModuleLoadedToken_test.cpp
    # The virtual-card token: pcsc-lite's DWORD beside the minidriver's
    # fixed-width records.
    pkcs11/tokens/CTokenCNG.cpp
    pkcs11/tokens/CTokenCNGFiles.cpp
    pkcs11/tokens/CTokenCNGOps.cpp
    pkcs11/tokens/TpmVirtualCard.cpp
    tests/pkcs11/tokens/CTokenCNG_test.cpp
    tests/pkcs11/tokens/CTokenCNGOps_test.cpp
    tests/pkcs11/tokens/ModuleVirtualCard_test.cpp
    pkcs11/tokens/HandlerSCObjects.cpp
    platform/DataProtection.cpp
    platform/EventLog.cpp
    platform/NamedEvent.cpp
    platform/NamedMutex.cpp
    platform/ResourceData.cpp
    platform/UiHeadless.cpp
    platform/VersionInfo.cpp
    plugin/CPlgConfig.cpp
    plugin/CPlgLists.cpp
    plugin/CPlgSlots.cpp
    tests/agent/FillPassword_test.cpp
    plugin/ScsRequest.cpp
    tests/client/CWrapperPkcs11Forwarders_test.cpp
    tests/client/CardCacheCard_test.cpp
    tests/client/CardCacheFiles_test.cpp
    tests/client/CardLogon_test.cpp
    tests/client/PinCache_test.cpp
    tests/plugin/PlgCachedCertificate_test.cpp
    tests/plugin/PlgLists_test.cpp
    tests/client/CWrapperPkcs11Lifetime_test.cpp
    tests/client/CWrapperPkcs11Module_test.cpp
    tests/client/CertificateIds_test.cpp
    tests/client/CertificateTokens_test.cpp
    tests/client/ExternReport_test.cpp
    tests/client/Pkcs7Signed_test.cpp
    tests/client/SoftTokenInfo_test.cpp
    tests/client/TokenCrypto_test.cpp
    tests/client/TokenHelpers_test.cpp
    tests/dialogs/DlgBitmaps_test.cpp
    tests/dialogs/DlgDialogImage_test.cpp
    tests/dialogs/DlgFonts_test.cpp
    tests/dialogs/DlgLinksAction_test.cpp
    tests/dialogs/DlgPinLogon_test.cpp
    tests/dialogs/DlgPlacement_test.cpp
    tests/der/asn1/CDerKeyPair_test.cpp
    tests/der/asn1/DerOid_test.cpp
    tests/der/cms/CDerPkcs10_test.cpp
    tests/der/cms/DerPkcs12_test.cpp
    tests/der/crypto/Cmac_test.cpp
    tests/der/crypto/Des_test.cpp
    tests/der/crypto/DigestContext_test.cpp
    tests/der/crypto/Digest_test.cpp
    tests/der/crypto/EccEcdsa_test.cpp
    tests/der/crypto/EccEngine_test.cpp
    tests/der/crypto/EccInverse_test.cpp
    tests/der/crypto/EccP256_test.cpp
    tests/der/crypto/EccP521_test.cpp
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
    tests/der/x509/CCertificate_test.cpp
    tests/der/x509/CDerCert_test.cpp
    tests/der/x509/CertVerify_test.cpp
    tests/der/x509/DerName_test.cpp
    tests/foundation/config/CConfigFile_test.cpp
    tests/foundation/config/CConfigRegistry_test.cpp
    tests/foundation/config/CSettingsReader_test.cpp
    tests/foundation/config/ConfigCommands_test.cpp
    tests/foundation/config/ConfigLocations_test.cpp
    tests/foundation/helper/CLibrary_test.cpp
    tests/foundation/helper/Expand_test.cpp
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
    tests/pkcs11/cards/cardos/CardSiemens_test.cpp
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
    tests/platform/NamedEvent_test.cpp
    tests/platform/NamedMutex_test.cpp
    tests/platform/UiDialog_test.cpp
    tests/plugin/PlgRegUtil_test.cpp
)
# Source properties hold in the folder that sets them: each folder that
# defines batched targets calls uvn_unity_alone().
macro(uvn_unity_alone)
  foreach(src ${UVN_UNITY_ALONE})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endmacro()
uvn_unity_alone()
