// The English texts of the library (LANGID 1033) and the language-neutral
// set (language 0) that holds the product and company names.
//
// English is the reference language: every other language falls back to
// these texts for ids its own set lacks.  Entries are sorted by id.
#include "foundation/language/StringTable.h"

namespace
{

// Ids rise strictly and leave gaps, such as 1016 to 1018, so a new text goes at its numeric place
// under an id not yet used. Some texts are printf templates whose placeholders fix the number,
// types and order of arguments: 1504 takes a string and three integers, and %% prints one percent
// sign, as in "Downloading a.cer: 40% (2 of 5 downloaded)". An ampersand marks the access key of a
// Windows control or menu item. Adjacent literals are joined without a separator, so each
// continued piece carries its own space or line break at the seam.
const StringTableEntry kEnglish[] = {
    STRING_ENTRY(1, u"English"),
    STRING_ENTRY(2, u"en"),
    STRING_ENTRY(100, u"Vexlo"),
    STRING_ENTRY(101, u" "),
    STRING_ENTRY(102, u"Mavrosk AB"),
    STRING_ENTRY(1000, u"About"),
    STRING_ENTRY(1001, u"Download"),
    STRING_ENTRY(1002, u"Add"),
    STRING_ENTRY(1003, u"Administration"),
    STRING_ENTRY(1004, u"Insert Smart Card"),
    STRING_ENTRY(1005, u"Error"),
    STRING_ENTRY(1006, u"Question"),
    STRING_ENTRY(1007, u"Message"),
    STRING_ENTRY(1008, u"Change Password"),
    STRING_ENTRY(1009, u"Unlock Password"),
    STRING_ENTRY(1010, u"Sign"),
    STRING_ENTRY(1011, u"Authenticate"),
    STRING_ENTRY(1012, u"Open"),
    STRING_ENTRY(1013, u"Select Certificate"),
    STRING_ENTRY(1014, u"Settings"),
    STRING_ENTRY(1015, u"Update"),
    STRING_ENTRY(1016, u"View"),
    STRING_ENTRY(1018, u"Enter Password"),
    STRING_ENTRY(1032, u"Sign"),
    STRING_ENTRY(1033, u"Verify"),
    STRING_ENTRY(1034, u"Encrypt"),
    STRING_ENTRY(1035, u"Decrypt"),
    STRING_ENTRY(1036, u"Information"),
    STRING_ENTRY(1037, u"Edit"),
    STRING_ENTRY(1038, u"Search Certificates"),
    STRING_ENTRY(1039, u"Upload"),
    STRING_ENTRY(1040, u"Windows Security"),
    STRING_ENTRY(1041, u"Security"),
    STRING_ENTRY(1100, u"&OK"),
    STRING_ENTRY(1101, u"&Cancel"),
    STRING_ENTRY(1102, u"&Help"),
    STRING_ENTRY(1103, u"&View"),
    STRING_ENTRY(1104, u"&Sign"),
    STRING_ENTRY(1106, u"&Open"),
    STRING_ENTRY(1107, u"&Yes"),
    STRING_ENTRY(1108, u"&No"),
    STRING_ENTRY(1109, u"A&pply"),
    STRING_ENTRY(1110, u"&Install"),
    STRING_ENTRY(1116, u"< &Back"),
    STRING_ENTRY(1117, u"&Finish"),
    STRING_ENTRY(1118, u"&Done"),
    STRING_ENTRY(1119, u"&Next >"),
    STRING_ENTRY(1120, u"&Content"),
    STRING_ENTRY(1121, u"&Verify"),
    STRING_ENTRY(1122, u"&Encrypt"),
    STRING_ENTRY(1123, u"&Decrypt"),
    STRING_ENTRY(1124, u"&Search"),
    STRING_ENTRY(1125, u"&Close"),
    STRING_ENTRY(1126, u"&Add..."),
    STRING_ENTRY(1127, u"&Edit..."),
    STRING_ENTRY(1128, u"&Delete"),
    STRING_ENTRY(1129, u"&Export"),
    STRING_ENTRY(1130, u"&Sign"),
    STRING_ENTRY(1131, u"&Authenticate"),
    STRING_ENTRY(1132, u"&Uninstall"),
    STRING_ENTRY(1133, u"&Upgrade"),
    STRING_ENTRY(1200, u"About"),
    STRING_ENTRY(1201, u"Help"),
    STRING_ENTRY(1202, u"Administration"),
    STRING_ENTRY(1203, u"Start certificate mover"),
    STRING_ENTRY(1204, u"Encrypt"),
    STRING_ENTRY(1205, u"&Decrypt..."),
    STRING_ENTRY(1206, u"Sign"),
    STRING_ENTRY(1207, u"Verify"),
    STRING_ENTRY(1208, u"Exit"),
    STRING_ENTRY(1209, u"Refresh certificate mover"),
    STRING_ENTRY(1210, u"Continue certificate mover"),
    STRING_ENTRY(1212, u"&Disable"),
    STRING_ENTRY(1213, u"&Open"),
    STRING_ENTRY(1214, u"&Send by e-mail"),
    STRING_ENTRY(1215, u"&Enable"),
    STRING_ENTRY(1216, u"Support"),
    STRING_ENTRY(1300, u"View"),
    STRING_ENTRY(1301, u"Smart card"),
    STRING_ENTRY(1302, u"Components"),
    STRING_ENTRY(1303, u"Certificates"),
    STRING_ENTRY(1304, u"Public Box"),
    STRING_ENTRY(1305, u"Private Box"),
    STRING_ENTRY(1306, u"Description"),
    STRING_ENTRY(1307, u"Value"),
    STRING_ENTRY(1308, u"Search criteria"),
    STRING_ENTRY(1309, u"Directory"),
    STRING_ENTRY(1500, u"Version"),
    STRING_ENTRY(1501, u"Copyright ©"),
    STRING_ENTRY(1504, u"Downloading %s: %d%% (%d of %d downloaded)"),
    STRING_ENTRY(1505, u"Components"),
    STRING_ENTRY(1506, u"Certificate (*.cer;*.crt;*.p7s;*.p12;*.pfx)"),
    STRING_ENTRY(1507, u"Soft Token (*.tkn;*.p12;*.pfx)"),
    STRING_ENTRY(1508, u"Filename"),
    STRING_ENTRY(1509, u"Version"),
    STRING_ENTRY(1510, u"Information"),
    STRING_ENTRY(1511, u"Subject"),
    STRING_ENTRY(1512, u"Issuer"),
    STRING_ENTRY(1523, u"The operation requires that you insert a smart card with the"
                       " following certificate in the card reader."),
    STRING_ENTRY(1525, u"Enter password for %s:"),
    STRING_ENTRY(1526, u"Use this certificate to sign."),
    STRING_ENTRY(1527, u"Use this certificate to authenticate."),
    STRING_ENTRY(1528, u"The operation requires that you open your certificate."),
    STRING_ENTRY(1529, u"O&ld password:"),
    STRING_ENTRY(1530, u"&New password:"),
    STRING_ENTRY(1531, u"Con&firm new password:"),
    STRING_ENTRY(1533, u"Change password for %s:"),
    STRING_ENTRY(1534, u"&Enter unlock password:"),
    STRING_ENTRY(1535, u"&Enter password:"),
    STRING_ENTRY(1537, u"Unlock password for %s:"),
    STRING_ENTRY(1538, u"&Remember the answer the next time"),
    STRING_ENTRY(1539, u"Select the certificate you want to use:"),
    STRING_ENTRY(1540, u"Language"),
    STRING_ENTRY(1541, u"View"),
    STRING_ENTRY(1542, u"View the software icon in the Taskbar"),
    STRING_ENTRY(1543, u"View menu options in Explorer"),
    STRING_ENTRY(1544, u"View menu options in the Start Menu"),
    STRING_ENTRY(1545, u"Smart card reader"),
    STRING_ENTRY(1546, u"&Search:"),
    STRING_ENTRY(1547, u"Session &Mode:"),
    STRING_ENTRY(1548, u"Session &Timeout:"),
    STRING_ENTRY(1550, u"recommended"),
    STRING_ENTRY(1551, u"seconds"),
    STRING_ENTRY(1552, u"disabled"),
    STRING_ENTRY(1553, u"Infinite"),
    STRING_ENTRY(1554, u"SHARED"),
    STRING_ENTRY(1555, u"EXCLUSIVE"),
    STRING_ENTRY(1556, u"Windows smart card logon"),
    STRING_ENTRY(1557, u"Enable &Windows smart card logon"),
    STRING_ENTRY(1558, u"CryptoAPI"),
    STRING_ENTRY(1559, u"Enable certificate &move to CryptoAPI"),
    STRING_ENTRY(1560, u"&Remove certificates when the smart card is removed"),
    STRING_ENTRY(1561, u"Allow applications to disable &user interface"),
    STRING_ENTRY(1562, u"&Overwrite existing certificates"),
    STRING_ENTRY(1563, u"Automatic closing of secure sessions"),
    STRING_ENTRY(1564, u"&Enable automatic closing of secure sessions"),
    STRING_ENTRY(1565, u"&Ask each time an application should be closed"),
    STRING_ENTRY(1566, u"Browser plugin components"),
    STRING_ENTRY(1567, u"Enable browser &plugin components"),
    STRING_ENTRY(1569, u"Label:\r\n\r\nSerial Number:\r\n\r\nManufacturer:\r\n\r\nType:"),
    STRING_ENTRY(1570, u"<Unknown>"),
    STRING_ENTRY(1579, u"WARNING: Two attempts left."),
    STRING_ENTRY(1580, u"WARNING: Last attempt."),
    STRING_ENTRY(1590, u"Sign out"),
    STRING_ENTRY(1591, u"Shut down"),
    STRING_ENTRY(1592, u"Restart"),
    STRING_ENTRY(1593, u"Hibernate"),
    STRING_ENTRY(1594, u"Sleep"),
    STRING_ENTRY(1600, u"Modify"),
    STRING_ENTRY(1601, u"Change which software features that are installed. Will display the"
                       " installation dialogs in which you can change the way features are"
                       " installed."),
    STRING_ENTRY(1602, u"Upgrade from"),
    STRING_ENTRY(1603, u"to"),
    STRING_ENTRY(1604, u"Upgrade the software and modify the configurations that are possible"
                       " to change. Will display the installation dialogs in which you can"
                       " change the way features are installed."),
    STRING_ENTRY(1605, u"Remove"),
    STRING_ENTRY(1606, u"Remove the software from your computer. Will remove everything that"
                       " was installed."),
    STRING_ENTRY(1607, u"License agreement"),
    STRING_ENTRY(1608, u"I accept the license agreement"),
    STRING_ENTRY(1609, u"I do not accept the license agreement"),
    STRING_ENTRY(1615, u"Update has started..."),
    STRING_ENTRY(1616, u"Install"),
    STRING_ENTRY(1617, u"Ready to install the program, press Finish to start the installation"
                       " and press Back to modify any settings."),
    STRING_ENTRY(1618, u"Done"),
    STRING_ENTRY(1619, u"The uninstallation was successful."),
    STRING_ENTRY(1620, u"The installation was successful."),
    STRING_ENTRY(1638, u"This guide will help you verify the content of a signed file and also"
                       " to extract the original content and store it in another"
                       " file.\n\nClick Next to continue."),
    STRING_ENTRY(1639, u"This guide will help you to encrypt the content of a file. It will"
                       " not be possible to understand the content of the encrypted file"
                       " unless you have the private key that can decrypt it.\n\nClick Next"
                       " to continue."),
    STRING_ENTRY(1640, u"This guide will help you to decrypt the content of an encrypted file."
                       " You will need the key corresponding to the certificate used during"
                       " encryption.\n\nClick Next to continue."),
    STRING_ENTRY(1641, u"Select what you want to sign. Enter the full path to the file with"
                       " the content that should be signed."),
    STRING_ENTRY(1642, u"The signature has been created, select where to save the signed file."
                       " Enter full path to the signature file."),
    STRING_ENTRY(1643, u"&Enter full path to file:"),
    STRING_ENTRY(1644, u"All Files (*.*)"),
    STRING_ENTRY(1645, u"Select the signer, by selecting the certificate that should be used."),
    STRING_ENTRY(1646, u"The file content is signed by the certificate below. Click Next to"
                       " verify the signature."),
    STRING_ENTRY(1647, u"Select how the content should be encrypted. Select a certificate and"
                       " an encryption algorithm. The private key corresponding to the"
                       " certificate will be needed to decrypt the content."),
    STRING_ENTRY(1648, u"Decryption will require access to the private key that belong to the"
                       " certificate."),
    STRING_ENTRY(1649, u"Al&gorithm:"),
    STRING_ENTRY(1650, u"C&ertificate:"),
    STRING_ENTRY(1651, u"&Description:"),
    STRING_ENTRY(1652, u"&Value:"),
    STRING_ENTRY(1653, u"Special"),
    STRING_ENTRY(1654, u"&Directory:"),
    STRING_ENTRY(1655, u"&Search base:"),
    STRING_ENTRY(1656, u"&Filter:"),
    STRING_ENTRY(1657, u"Private"),
    STRING_ENTRY(1658, u"Other People"),
    STRING_ENTRY(1659, u"&Name:"),
    STRING_ENTRY(1660, u"&E-mail:"),
    STRING_ENTRY(1661, u"Simple"),
    STRING_ENTRY(1662, u"Advanced (LDAP search question)"),
    STRING_ENTRY(1663, u"Installed"),
    STRING_ENTRY(1664, u"Business card (*.vcf)"),
    STRING_ENTRY(1665, u"Internal logon component"),
    STRING_ENTRY(1666, u"Enable internal logon component (GINA)"),
    STRING_ENTRY(1667, u"Loading, please wait..."),
    STRING_ENTRY(1669, u"The Personal Information Exchange file will be converted to the"
                       " internal format. Please, enter the password protecting the file"
                       " content."),
    STRING_ENTRY(1670, u"This guide will help you to sign the content of a file. After the"
                       " content has been signed any modifications will be detected.\n\nClick"
                       " Next to continue."),
    STRING_ENTRY(1671, u"You have chosen to remove the software from your computer. Click"
                       " Finish to remove it. After removal, this software will no longer be"
                       " available for use."),
    STRING_ENTRY(1672, u"The uninstall was successful, but you must restart the computer to"
                       " remove all software components."),
    STRING_ENTRY(1673, u"The installation was successful, but you must restart the computer to"
                       " finalize the installation."),
    STRING_ENTRY(1676, u"Select the content that you want to verify. Enter full path to the"
                       " signed file."),
    STRING_ENTRY(1677, u"Select what you want to encrypt. Enter full path to the file with the"
                       " content that should be encrypted."),
    STRING_ENTRY(1678, u"Select what you want to decrypt. Enter full path to the encrypted file."),
    STRING_ENTRY(1679, u"The signature is valid. Select where to save the original content."
                       " Enter full path to the file."),
    STRING_ENTRY(1680, u"The encryption was successful. Select where to save the encrypted"
                       " data. Enter full path to the file."),
    STRING_ENTRY(1681, u"The decryption was successful. Select where to save the original"
                       " content. Enter full path to the file."),
    STRING_ENTRY(1683, u"Insert the smart card in the card reader."),
    STRING_ENTRY(1684, u"Allowed card reader names"),
    STRING_ENTRY(1685, u"<All reader names>"),
    STRING_ENTRY(1686, u"Your card is due to expire in %d day(s). Please contact your issuer"
                       " for further information."),
    STRING_ENTRY(1687, u"Your card has expired. Please contact your issuer for further information."),
    STRING_ENTRY(1691, u"Uploading %s: %d%% (%d of %d downloaded)"),
    STRING_ENTRY(1692, u"Expiration Date"),
    STRING_ENTRY(1694, u"What do you want the computer to do?"),
    STRING_ENTRY(1695, u"Lock"),
    STRING_ENTRY(1696, u"%s is automatically selected in %d seconds."),
    STRING_ENTRY(1697, u"This is a special build of the software.\r\n\r\nThis product may ONLY"
                       " be used for TEST purpose. Any other use will require written"
                       " permission from your supplier."),
    STRING_ENTRY(1699, u"Disconnect"),
    STRING_ENTRY(2000, u"Unexpected error in underlying security system."),
    STRING_ENTRY(2001, u"Sorry, no help available."),
    STRING_ENTRY(2002, u"Failed to create signature."),
    STRING_ENTRY(2003, u"Operation canceled."),
    STRING_ENTRY(2004, u"Out of memory."),
    STRING_ENTRY(2005, u"Smart card not present."),
    STRING_ENTRY(2006, u"Password is incorrect."),
    STRING_ENTRY(2007, u"Password is invalid."),
    STRING_ENTRY(2008, u"Password too short or too long."),
    STRING_ENTRY(2009, u"Password is locked."),
    STRING_ENTRY(2010, u"Operation failed."),
    STRING_ENTRY(2011, u"No update is chosen. Select an update from the list and try again."),
    STRING_ENTRY(2012, u"Update failed."),
    STRING_ENTRY(2017, u"A newer version of the software is required, please contact your"
                       " system administrator."),
    STRING_ENTRY(2018, u"You need administrator privilege to install or uninstall the program."),
    STRING_ENTRY(2019, u"Uninstall failed, probably insufficient permissions."),
    STRING_ENTRY(2020, u"The installation failed."),
    STRING_ENTRY(2025, u"Operation not allowed."),
    STRING_ENTRY(2026, u"You must accept the license agreement to install the software."),
    STRING_ENTRY(2027, u"Failed to open file."),
    STRING_ENTRY(2028, u"Bad file content."),
    STRING_ENTRY(2029, u"The signature is invalid or can not be verified."),
    STRING_ENTRY(2030, u"Failed to encrypt."),
    STRING_ENTRY(2031, u"Failed to decrypt."),
    STRING_ENTRY(2033, u"No soft token is available."),
    STRING_ENTRY(2034, u"No directory configured, add a directory and try again."),
    STRING_ENTRY(2035, u"Save failed, is there enough free memory and do you have write"
                       " permission in the specified folder?"),
    STRING_ENTRY(2036, u"Only soft tokens may be exported."),
    STRING_ENTRY(2037, u"Bad content."),
    STRING_ENTRY(2038, u"Passwords do not match, enter the same new password in both text boxes."),
    STRING_ENTRY(2039, u"No certificate chosen. Select a certificate from the list and try again."),
    STRING_ENTRY(2041, u"No soft token chosen. Select a soft token and try again."),
    STRING_ENTRY(2042, u"No smart card chosen. Select a smart card and try again."),
    STRING_ENTRY(2043, u"No token is available. Install a card reader or add a soft token."),
    STRING_ENTRY(2044, u"No certificate chosen. Select a certificate and try again."),
    STRING_ENTRY(2045, u"Certificate already exists."),
    STRING_ENTRY(2046, u"Failed to modify the configuration for directories. Do you have"
                       " enough privileges? Please contact your system administrator."),
    STRING_ENTRY(2048, u"Unlock password is incorrect."),
    STRING_ENTRY(2049, u"Unlock password is locked."),
    STRING_ENTRY(2100, u"Signature is valid."),
    STRING_ENTRY(2101, u"The certificate was successfully imported."),
    STRING_ENTRY(2102, u"The certificate was successfully deleted."),
    STRING_ENTRY(2103, u"The soft token was successfully imported."),
    STRING_ENTRY(2104, u"The soft token was successfully deleted."),
    STRING_ENTRY(2105, u"The password was successfully changed."),
    STRING_ENTRY(2106, u"The password was successfully unlocked."),
    STRING_ENTRY(2107, u"You need administrator privileges to change some settings."
                       " The\nsettings that you are not allowed to change will be grayed out."
                       " Contact\nyour system administrator if you want to\nchange any of"
                       " those settings."),
    STRING_ENTRY(2108, u"There are no updates available."),
    STRING_ENTRY(2109, u"Update was successful."),
    STRING_ENTRY(2114, u"Tracing is disabled."),
    STRING_ENTRY(2115, u"Update was successful, but you must reboot your computer."),
    STRING_ENTRY(2119, u"Tracing is enabled, restart the application you want to make the trace for."),
    STRING_ENTRY(2120, u"Please wait, installation in progress..."),
    STRING_ENTRY(2201, u"You will not be able to verify signatures or decrypt"
                       " messages\nencrypted with this soft token if you delete it.\n\nDo you"
                       " want to continue?"),
    STRING_ENTRY(2209, u"File already exists. Do you want to replace the existing file?"),
    STRING_ENTRY(2211, u"Site %s would like to use %s.\n\nDo you want to continue?"),
    STRING_ENTRY(2300, u"To proceed with the requested action you must enter\nyour password"
                       " for the selected token.\n\nEnter your password in the text field and"
                       " press OK to continue.\nPress Cancel to abort this action."),
    STRING_ENTRY(2301, u"To proceed with the requested action you must enter\nyour password"
                       " for the selected token.\n\nEnter your password in the text field and"
                       " press OK to continue.\nPress Cancel to abort this action."),
    STRING_ENTRY(2302, u"To proceed with the requested action you must enter your"
                       " password.\n\nEnter your password in the text field and press OK to"
                       " continue.\nPress Cancel to abort this action."),
    STRING_ENTRY(2303, u"Enter your current password in the first text field and enter"
                       " your\nnew password in the two following fields. Press OK to"
                       " change\nyour password. Press Cancel to abort this action."),
    STRING_ENTRY(2304, u"Enter your unlock password in the first text field and enter your"
                       " new\npassword in the two following fields. Press OK to unlock your"
                       " password.\nPress Cancel to abort this action."),
    STRING_ENTRY(2305, u"Insert the smart card containing the requested certificate.\nPress"
                       " View to get more details about the certificate.\nPress Cancel to"
                       " abort this action."),
    STRING_ENTRY(2306, u"Insert the smart card containing the requested certificate.\nPress"
                       " View to get more details about the certificate.\nPress Cancel to"
                       " abort this action."),
    STRING_ENTRY(2307, u"Select the certificate to use from the list by highlighting it and"
                       " press OK.\nPress View to get more details about the selected"
                       " certificate.\nPress Cancel to abort this action."),
    STRING_ENTRY(2308, u"Select the certificate to use from the list and press OK.\nPress View"
                       " to get more details about the selected certificate.\nPress Cancel to"
                       " abort this action."),
    STRING_ENTRY(2309, u"This dialog box gives you more information about the requested"
                       " token.\nPress OK to exit."),
    STRING_ENTRY(2310, u"Select the updates you wish to install and press install.\nPress"
                       " Cancel to abort this action."),
    STRING_ENTRY(2311, u"Specify the name of the new token in the text field and press"
                       " OK.\nPress Cancel to abort this action."),
    STRING_ENTRY(2312, u"Enter a description and a value in the two text fields and press"
                       " OK.\nPress Cancel to abort this action."),
    STRING_ENTRY(2313, u"To proceed with the requested action you must enter your password for"
                       " the selected token.\n\nEnter your password using the buttons on your"
                       " card reader."),
    STRING_ENTRY(2315, u"To change your password you need to enter your current password and a"
                       " new password using the buttons on your card reader.\n\nFirst enter"
                       " your current password followed by the new password twice."),
    STRING_ENTRY(2400, u"&Exit"),
    STRING_ENTRY(2401, u"&Settings..."),
    STRING_ENTRY(2402, u"&Software updates..."),
    STRING_ENTRY(2403, u"&File"),
    STRING_ENTRY(2404, u"&Action"),
    STRING_ENTRY(2405, u"&Help"),
    STRING_ENTRY(2406, u"&Change password"),
    STRING_ENTRY(2407, u"&Soft tokens"),
    STRING_ENTRY(2408, u"&Directories"),
    STRING_ENTRY(2409, u"C&ertificates"),
    STRING_ENTRY(2410, u"&Public box"),
    STRING_ENTRY(2411, u"P&rivate box"),
    STRING_ENTRY(2412, u"&Trace"),
    STRING_ENTRY(2413, u"&Online help..."),
    STRING_ENTRY(2414, u"&About..."),
    STRING_ENTRY(2415, u"&Add..."),
    STRING_ENTRY(2416, u"&Edit..."),
    STRING_ENTRY(2417, u"&Delete"),
    STRING_ENTRY(2418, u"&View..."),
    STRING_ENTRY(2419, u"&Search..."),
    STRING_ENTRY(2424, u"&New..."),
    STRING_ENTRY(2425, u"&Export..."),
    STRING_ENTRY(2426, u"&Unlock password"),
};

// These three entries repeat ids 100 to 102 of kEnglish with the same texts, so a changed name has
// to be edited in both arrays or the two sets will disagree. Id 101 is a single space, not an
// empty string. The order by id holds here too, and a further neutral text needs only a new line
// in the array, because its length is computed below.
const StringTableEntry kNeutral[] = {
    STRING_ENTRY(100, u"Vexlo"),
    STRING_ENTRY(101, u" "),
    STRING_ENTRY(102, u"Mavrosk AB"),
};

} // namespace

// The set is made of the language id, a pointer to the first entry and the number of entries. The
// count is the array's byte size divided by that of one entry, so it follows each added or removed
// line. This works only where kEnglish is visible as an array; on a pointer the same division
// would give a wrong count. The array itself has internal linkage, which leaves this set as the
// way to reach it from other files. As a LANGID, 1033 is 1 * 1024 + 9: sublanguage 1 of primary
// language 9.
const StringTableSet kStringTableEnglish = {1033, kEnglish, sizeof kEnglish / sizeof kEnglish[0]};
// Language 0 sets this apart from the English set, although its three ids occur in both. The count
// comes out as 3. Both sets point into arrays of static storage duration, so the pointers stay
// valid for the whole run and nobody has to free them. A const at namespace scope is private to
// its source file in C++ unless an earlier declaration says extern, so the visibility of both sets
// depends on the included header.
const StringTableSet kStringTableNeutral = {0, kNeutral, sizeof kNeutral / sizeof kNeutral[0]};
