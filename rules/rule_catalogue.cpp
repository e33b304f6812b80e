#include "rules/rule_catalogue.h"

#include <algorithm>

// Hand-aligned tables throughout: kept as laid out.
// clang-format off

namespace kx::rules {
namespace {

constexpr int32_t kNo = kNoField;

constexpr std::string_view kFiles = "Files";
constexpr std::string_view kRegistry = "Registry";
constexpr std::string_view kSpecialFormats = "Special File Formats";
constexpr std::string_view kWindowsApi = "Windows API";

// Arguments in the order a rule author reads a row: name, group, field
// counts, the five field indexes, tag, then the texts.
constexpr TValidRdiCommand Command(std::string_view name, std::string_view group,
                                   int32_t min_fields, int32_t max_fields, int32_t file_name,
                                   int32_t advanced_file, int32_t advanced_registry,
                                   int32_t advanced_build, int32_t description, int32_t tag,
                                   std::string_view syntax, std::string_view example,
                                   std::string_view help) {
  return {name,        min_fields, max_fields, file_name, advanced_file, advanced_registry,
          advanced_build, description, kNo,       kNo,       tag,           syntax,
          example,     help,       group};
}

}  // namespace

// Examples use example.com-style host names, documentation addresses
// (192.0.2.0/24) and made-up class identifiers and digests.
constinit const std::array<TValidRdiCommand, kValidRdiCommandCount> ValidRdiCommands = {{
    Command("NoOp", kFiles, 1, 99, kNo, 0, kNo, 0, kNo, 0,
            "<advanced file parameters>[,any number of optional useless fun parameters here]",
            R"(NoOp:"isenv=greeting,skipcount=10")",
            "NoOp is the short form of No Operation and is a simple command that does not "
            "anything to the results list, but can assist as a blind helper for some "
            "operations."),
    Command("AppID", kRegistry, 2, 3, kNo, kNo, kNo, 2, kNo, 2,
            "<key(string)>,<value(string)>",
            R"(AppID:"{6B1D3F2E-4C5A-4E8B-9D7F-0A1B2C3D4E5F}","ExampleBar")",
            "Detects an application identity registered below the AppID key of the classes "
            "root."),
    Command("AutoRun", kRegistry, 2, 3, 1, 2, kNo, 2, kNo, 16,
            "<value(string)>,<filename(string)>[,advanced file parameters]",
            R"(AutoRun:"ExampleUpdater","<$WINDIR>\exupdate.exe","filesize=40960,md5=0F1E2D3C4B5A69788796A5B4C3D2E1F0")",
            "Detects a startup entry of the Run keys by its value name and the file it "
            "starts."),
    Command("AutoRunByFilename", kRegistry, 2, 3, 0, 2, kNo, 2, kNo, 32,
            "<filename(string)>,<directory(string)>[,advanced file parameters(list)]",
            R"(AutoRunByFilename:"exupdate.exe","<$WINDIR>","md5=0F1E2D3C4B5A69788796A5B4C3D2E1F0")",
            "Detects a startup entry of the Run keys by the name and folder of the file it "
            "starts."),
    Command("AutoRunByValue", kRegistry, 2, 3, kNo, 2, kNo, 2, kNo, 40,
            "<value(string)>,<directory(string)>[,advanced file parameters]",
            R"(AutoRunByValue:"ExampleUpdater","<$PROGRAMFILES>\Example Updater")",
            "Detects a startup entry of the Run keys by its value name and the folder of the "
            "file it starts."),
    Command("AutoStart", kFiles, 2, 3, 0, 2, kNo, 2, kNo, 16,
            "<linkname/targetname(string)>,<directory(string)>[,advanced file parameters>]",
            R"(AutoStart:"Example Updater.lnk","<$STARTUP>")",
            "Detects a link or program in the startup folders of the start menu."),
    Command("BrowserHelper", kRegistry, 1, 2, kNo, 1, kNo, 1, kNo, 15,
            "<bho-name/clsid-name(string)>[,advanced file parameters]",
            R"(BrowserHelper:"{6B1D3F2E-4C5A-4E8B-9D7F-0A1B2C3D4E5F}")",
            "Detects a browser helper object by its name or class identifier."),
    Command("BrowserHelperEx", kRegistry, 2, 2, kNo, 1, kNo, 1, kNo, 15,
            "<bho-name/clsid-name(string)>[,advanced file parameters]",
            R"(BrowserHelperEx:"ExampleBar.Helper","md5=0F1E2D3C4B5A69788796A5B4C3D2E1F0")",
            "Detects a browser helper object and tests the file it loads with advanced file "
            "parameters."),
    Command("CLSID", kRegistry, 1, 3, kNo, 2, kNo, 2, kNo, 4,
            "<class(string)>[,filename(string)]",
            R"(CLSID:"{6B1D3F2E-4C5A-4E8B-9D7F-0A1B2C3D4E5F}","<$SYSDIR>\examplebar.dll")",
            "Detects a class registered below the CLSID key of the classes root."),
    Command("CodeStoreDB", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 2,
            "<urlpart(string)>[,advanced build parameters]",
            R"(CodeStoreDB:"http://download.example.com/")",
            "Detects a downloaded program whose code base address contains the given text."),
    Command("DesktopIcon", kFiles, 2, 3, 1, 2, kNo, 2, kNo, 15,
            "<linkname(string)>,<filename(string)>[,advanced file parameters]",
            R"(DesktopIcon:"Example Casino.lnk","<$PROGRAMFILES>\Example Casino\casino.exe")",
            "Detects a link on the desktop by its name and the file it points to."),
    Command("DesktopIconByLink", kFiles, 2, 3, 0, 2, kNo, 2, kNo, 15,
            "<filename(string)>,<partial(boolean)>[,advanced file parameters]",
            R"(DesktopIconByLink:"casino.exe","1")",
            "Detects a link on the desktop by the file it points to, optionally by a part of "
            "its name."),
    Command("Directory", kFiles, 2, 3, kNo, 2, kNo, 2, 0, 1,
            "<description(string)>,<directory(string)>[,advanced directory parameters]",
            R"(Directory:"<$FILE_DATA>","<$PROGRAMFILES>\Example Toolbar")",
            "Detects a folder anywhere on your system."),
    Command("DownloadDir", kFiles, 2, 3, kNo, kNo, kNo, 2, kNo, 1,
            "<folder(string)>,<recursive(boolean)>[,advanced file parameters]",
            R"(DownloadDir:"<$DESKTOP>","0")",
            "Adds a folder, optionally with its subfolders, to the download folders that "
            "DownloadFile searches."),
    Command("DownloadFile", kFiles, 1, 2, 0, 1, kNo, 1, kNo, 1,
            "<filename(string)>[,advanced file parameters]",
            R"(DownloadFile:"KeyLoggerSetup.exe","filetype=pe,verfield=CompanyName|BadKeyloggerMakers")",
            "Used to detect files in any folder specified inside the GUI as download folders."),
    Command("File", kFiles, 2, 3, 1, 2, kNo, 2, 0, 1,
            "<description(string)>,<filename(string)>[,advanced file parameters]",
            R"(File:"<$FILE_DATA>","<$WINDIR>\Malware.txt","filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")",
            "File is the regular command to detect any files on your system."),
    Command("HandleFile", kFiles, 2, 3, kNo, 2, kNo, 2, kNo, 16,
            "<handletype(string)>,<handlename(string)>[,advanced file parameters]",
            R"(HandleFile:"Mutex","ExampleKeyloggerMutex")",
            "Detects a named object, such as a mutex, that a running program holds open."),
    Command("HostRedirect", kSpecialFormats, 1, 4, kNo, kNo, kNo, 3, kNo, 1,
            "<hostname(string)>,<ipaddress(string)>[,host parameters[,advanced build "
            "parameters]]",
            R"(HostRedirect:"www.example.com","","killlocal")",
            "Detects a address redirection in the hosts file."),
    Command("IEExtension", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 6,
            "<extension-name/extension-clsid(string)>[,advanced build parameters]",
            R"(IEExtension:"Example Search Button")",
            "Detects a button or menu extension of the web browser by its name or class "
            "identifier."),
    Command("IELinks", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 83,
            "<partiallink(string)>[,advanced build parameters]",
            R"(IELinks:"www.example.net/casino")",
            "Detects a favorite or link of the web browser whose address contains the given "
            "text."),
    Command("IniValueChange", kSpecialFormats, 6, 7, kNo, kNo, kNo, 6, 0, 1,
            "<description>,<filename>,<section>,<value>,<old data>,<new data>[,advanced build "
            "parameters]",
            R"(IniValueChange:"<$FILE_DATA>","<$WINDIR>\system.ini","boot","shell","explorer.exe exhost.exe","explorer.exe")",
            "Detects a value of an ini file that holds the given data and changes it to the "
            "new data."),
    Command("IniValueDelete", kSpecialFormats, 5, 6, kNo, kNo, kNo, 5, 0, 1,
            "<description>,<filename>,<section>,<value>,<data>[,advanced build parameters]",
            R"(IniValueDelete:"<$FILE_DATA>","<$WINDIR>\win.ini","windows","load","exhost.exe")",
            "Detects a value of an ini file that holds the given data and deletes it."),
    Command("IniValueRemove", kSpecialFormats, 6, 7, kNo, kNo, kNo, 6, 0, 1,
            "<description>,<filename>,<section>,<value>,<data>,<data to be removed>[,advanced "
            "build parameters]",
            R"(IniValueRemove:"<$FILE_DATA>","<$WINDIR>\system.ini","boot","shell","explorer.exe exhost.exe","exhost.exe")",
            "Detects a value of an ini file that holds the given data and removes a part of "
            "it."),
    Command("Interface", kRegistry, 2, 4, kNo, kNo, kNo, 3, kNo, 3,
            "<interface(string)>,<linkedclass(string)>[,linked typelib name[,advanced build "
            "parameters]]",
            R"(Interface:"IExampleBar","{6B1D3F2E-4C5A-4E8B-9D7F-0A1B2C3D4E5F}")",
            "Detects an interface registration that is linked to the given class."),
    Command("ModuleUsage", kRegistry, 1, 2, 0, kNo, kNo, 1, kNo, 1,
            "<partialmodulename(string)>[,advanced build parameters]",
            R"(ModuleUsage:"examplehook")",
            "Detects an entry of the module usage list by a part of the module's name."),
    Command("MoveFile", kFiles, 2, 3, 0, 2, kNo, 2, 0, 1,
            "<source-filename(string)>,<destination-filename(string)>[,advanced file "
            "parameters]",
            R"(MoveFile:"<$SYSDIR>\exhook32.dll","<$SYSDIR>\exhook32.dl_")",
            "Detects a file and moves it to the given destination."),
    Command("MRUList", kRegistry, 3, 4, kNo, kNo, kNo, 3, 0, 1,
            "<description(string)>,<rootkey(enum)>,<key(string)>[,advanced build parameters]",
            R"(MRUList:"<$REG_DATA>","HKCU","Software\Example\Recent\www.example.com")",
            "Detects an entry of a list of recently used items in the registry."),
    Command("NTFile", kFiles, 2, 3, 1, 2, kNo, 2, 0, 1,
            "<description(string)>,<filename(string)>[,advanced file parameters]",
            R"(NTFile:"<$FILE_DATA>","<$WINDIR>\Malware.txt","filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")",
            "File is the regular command to detect any files on your system."),
    Command("PersonalGroup", kFiles, 2, 3, kNo, kNo, kNo, 2, kNo, 16,
            "<groupname(string)>,<partial(boolean)>[,advanced build parameters]",
            R"(PersonalGroup:"Example Casino","0")",
            "Detects a program group in the start menu of the current user."),
    Command("ProgramDir", kFiles, 1, 2, kNo, kNo, kNo, 1, kNo, 2,
            "<foldername(string)>[,advanced build parameters]",
            R"(ProgramDir:"Example Toolbar")",
            "Detects a folder inside the program files folder."),
    Command("ProgramFile", kFiles, 2, 3, 1, 2, kNo, 2, 0, 1,
            "<description(string)>,<filename(string)>[,advanced file parameters]", "n/a",
            "Detects files inside the program files folder."),
    Command("ProtocolFilter", kRegistry, 2, 3, kNo, 2, kNo, 2, kNo, 2,
            "<name(string)>,<class(guid)>[,advanced file parameters]",
            R"(ProtocolFilter:"text/html","{6B1D3F2E-4C5A-4E8B-9D7F-0A1B2C3D4E5F}")",
            "Detects a protocol filter of the web browser by its name and class."),
    Command("QuickLaunchIcon", kFiles, 2, 3, 1, 2, kNo, 2, kNo, 15,
            "<linkname(string)>,<filename(string)>[,advanced file parameters]",
            R"(QuickLaunchIcon:"Example Casino.lnk","<$PROGRAMFILES>\Example Casino\casino.exe")",
            "Detects a link in the quick launch bar by its name and the file it points to."),
    Command("QuickLaunchIconByLink", kFiles, 2, 3, 0, 2, kNo, 2, kNo, 15,
            "<contents(string)>,<partial(boolean)>[,advanced file parameters]",
            R"(QuickLaunchIconByLink:"casino.exe","1")",
            "Detects a link in the quick launch bar by the file it points to."),
    Command("RegyChange", kRegistry, 4, 6, kNo, 5, 4, 4, 0, 1,
            "<description(string)>,<rootkey(enum)>,<keypath(string)>,<value=data>[,advanced "
            "registry parameters]",
            R"(RegyChange:"<$REG_DATA>","HKCU","Software\Microsoft\Internet Explorer\Main","Start Page=about:blank")",
            "Detects a registry value that holds the given data and changes it."),
    Command("RegyFix", kRegistry, 4, 5, 4, kNo, kNo, 4, 0, 1,
            "<description(string)>,<rootkey(enum)>,<keypath(string)>,<value=change>[,advanced "
            "build parameters]",
            "", "Sets a registry value back to the given data."),
    Command("RegyKey", kRegistry, 4, 6, kNo, 5, 4, 4, 0, 1,
            "<description(string)>,<rootkey(enum)>,<keypath(string)>,<key(string)>[,advanced "
            "registry parameters]",
            R"(RegyKey:"<$REG_DATA>","HKLM","Software","Example Toolbar")",
            "Detects a registry key."),
    Command("RegyRemove", kRegistry, 5, 6, kNo, 5, kNo, 5, 0, 1,
            "<description(string)>,<rootkey(enum)>,<keypath(string)>,<value(string)>,<data to "
            "remove>[,advanced build parameters]",
            R"(RegyRemove:"<$REG_DATA>","HKLM","Software\Microsoft\Windows NT\CurrentVersion\Winlogon","Userinit","exhost.exe,")",
            "Removes a part of the data of a registry value."),
    Command("RegyValue", kRegistry, 4, 6, kNo, 5, 4, 4, 0, 1,
            "<description(string)>,<rootkey(enum)>,<keypath(string)>,<value(string)>[,advanced "
            "registry parameters]",
            R"(RegyValue:"<$REG_DATA>","HKCU","Software\Microsoft\Windows\CurrentVersion\Run","ExampleUpdater")",
            "Detects a registry value."),
    Command("RootClass", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 5,
            "<classname(string)>[,advanced build parameters]",
            R"(RootClass:"ExampleBar.Toolbar")",
            "Detects a class name below the classes root key."),
    Command("SharedDLL", kRegistry, 1, 2, 0, 1, kNo, 1, kNo, 1,
            "<filename(string)>[,advanced file parameters]",
            R"(SharedDLL:"<$SYSDIR>\examplehook.dll")",
            "Detects an entry of the list of shared libraries."),
    Command("StartmenuItem", kFiles, 2, 3, 1, 2, kNo, 2, kNo, 15,
            "<linkname(string)>,<filename(string)>[,advanced file parameters]",
            R"(StartmenuItem:"Example Casino.lnk","<$PROGRAMFILES>\Example Casino\casino.exe")",
            "Detects a link in the start menu by its name and the file it points to."),
    Command("StartmenuItemByLink", kFiles, 2, 3, 0, 2, kNo, 2, kNo, 15,
            "<contents(string)>,<partial(boolean)>[,advanced file parameters]",
            R"(StartmenuItemByLink:"casino.exe","1")",
            "Detects a link in the start menu by the file it points to."),
    Command("StripADS", kFiles, 5, 5, 1, 3, kNo, 3, 0, 4,
            "<description(string)>,<filename(string)>,<adsname(string)>[,advanced file "
            "parameters[,advanced file parameters for ads stream]]",
            R"(StripADS:"<$FILE_EXE>","<$WINDIR>\*.exe",":malware:$DATA","","filesize=29383,md5=1234567890ABCDEFFEDCBA0987654321")",
            "Scans for an ADS attached to an existing file."),
    Command("SystemDir", kFiles, 2, 3, kNo, kNo, kNo, 2, 0, 1,
            "<description(string)>,<folder ame(string)>[,advanced build parameters]",
            R"(SystemDir:"<$FILE_DATA>","examplehook")",
            "Detects a folder inside the system folder."),
    Command("SystemFile", kFiles, 2, 3, 1, 2, kNo, 2, 0, 1,
            "<description(string)>,<filename(string)>[,advanced file parameters]", "n/a",
            "Detects files inside the system folder."),
    Command("TCPIPAddress", kRegistry, 2, 3, kNo, kNo, kNo, 2, kNo, 5,
            "<old ip(s)>,<new ip(s)>[,advanced build parameters]",
            R"(TCPIPAddress:"192.0.2.53","198.51.100.1")",
            "Detects a name server address in the network settings and replaces it."),
    Command("TempDir", kFiles, 1, 2, kNo, kNo, kNo, 1, kNo, 11,
            "<foldername(string)>[,advanced build parameters]", "n/a",
            "Detects folders inside temporary system folders."),
    Command("TempFile", kFiles, 1, 2, 0, 1, kNo, 1, kNo, 11,
            "<filename(string)>[,advanced file parameters]", "n/a",
            "Detects files inside temporary system folders."),
    Command("Typelib", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 3,
            "<name(string)>[,advanced build parameters]",
            R"(Typelib:"ExampleBarLib")",
            "Detects a type library registration by its name."),
    Command("UninstallByKey", kRegistry, 2, 3, kNo, kNo, kNo, 2, kNo, 1,
            "<key(string)>,<partial(boolean)>[,advanced build parameters]",
            R"(UninstallByKey:"ExampleToolbar","0")",
            "Detects an entry of the software uninstall list by its key name."),
    Command("UninstallByName", kRegistry, 2, 3, kNo, kNo, kNo, 2, kNo, 1,
            "<displayname(string)>,<partial(boolean)>[,advanced build parameters]",
            R"(UninstallByName:"Example Toolbar","1")",
            "Detects an entry of the software uninstall list by its display name."),
    Command("Uninstaller", kRegistry, 1, 2, kNo, kNo, kNo, 1, kNo, 1,
            "<key(string)[,advanced build parameters]",
            R"(Uninstaller:"ExampleToolbar")",
            "Runs the uninstaller that the software uninstall list gives for the key."),
    Command("WinDir", kFiles, 2, 3, kNo, kNo, kNo, 2, 0, 1,
            "<description(string)>,<foldername(string)>[,advanced build parameters]",
            R"(WinDir:"<$FILE_DATA>","Example Updater")",
            "Detects a folder inside the Windows folder."),
    Command("WinFile", kFiles, 2, 3, 1, 2, kNo, 2, 0, 1,
            "<description(string)>,<filename(string)[,advanced file parameters]", "n/a",
            "Detects files inside the Windows folder."),
    Command("WinSecCenter", kWindowsApi, 3, 4, kNo, kNo, kNo, 3, kNo, 1,
            "<type(enum)>,<field(enum)>,<data(string)>[,advanced build parameters]",
            R"(WinSecCenter:"AntiVirus","displayName","Example Antivirus 2009")",
            "Detects a product registered with the security center of the system."),
    Command("Winsock", kWindowsApi, 2, 4, 1, kNo, kNo, 3, kNo, 1,
            "<drivername(string)>,<anywhere(boolean)>,<filename(string)>[,advanced build "
            "parameters]",
            R"(Winsock:"Example Layered Provider","0","<$SYSDIR>\exlsp.dll")",
            "Detects a layered service provider in the Winsock catalogue."),
}};

namespace {

constexpr std::string_view kBasic = "Basic Attributes";
constexpr std::string_view kHashes = "File Hashes";
constexpr std::string_view kAnywhere = "Binary Anywhere Matching";
constexpr std::string_view kFlow = "Flow Control";
constexpr std::string_view kEnvironment = "Flow Control (Environment)";
constexpr std::string_view kDebugging = "Debugging";
constexpr std::string_view kPeHeader = "Portable Executable (Header)";
constexpr std::string_view kPeExports = "Portable Executable (Exports)";
constexpr std::string_view kPeSections = "Portable Executable (Sections)";
constexpr std::string_view kPeResources = "Portable Executable (Resources)";
constexpr std::string_view kPeVersions = "Portable Executable (Versions)";
constexpr std::string_view kAuthenticity = "Authenticity";
constexpr std::string_view kOutdated = "Z... notation outdated";

constexpr int32_t kOpen = kNoMaxLength;

// Arguments in the order a rule author reads a row: group, name, value
// bounds, syntax, pattern, help.
constexpr TValidAdvancedParam Param(std::string_view group, std::string_view name,
                                    int32_t min_length, int32_t max_length,
                                    std::string_view syntax, std::string_view pattern,
                                    std::string_view help) {
  return {name, min_length, max_length, syntax, help, pattern, group};
}

// Value shapes that many rows share.
constexpr std::string_view kHash32 = "[0-9A-F]{32}";
constexpr std::string_view kFlag = "[01]";
constexpr std::string_view kNumber = "[0-9]+";
constexpr std::string_view kBound = "[0-9]*";  // the ">" and "<" forms
constexpr std::string_view kOldHash = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

}  // namespace

// A trailing "!" negates the test of the name without it; a trailing ">" or
// "<" makes it a minimum or maximum. The outdated short names come last, with
// their syntax written without angle brackets.
constinit const std::array<TValidAdvancedParam, kValidAdvancedParamCount>
    ValidAdvancedParams = {{
    // 0
    Param(kBasic, "filename", 1, kOpen, "<filename(string)>", "",
          "Defines which name, without its folder, the scanned file must have."),
    Param(kBasic, "filepath", 1, kOpen, "<path(string)>", "",
          "Defines in which folder the scanned file must lie."),
    Param(kBasic, "fullpath", 1, kOpen, "<fullpath(string)>", "",
          "Defines which full path the scanned file must have."),
    Param(kBasic, "size[file]", 1, kOpen, "<size(int)>", "[0-9]+",
          "Defines which size the scanned file must have."),
    Param(kBasic, "size[file]>", 1, kOpen, "<size(int)>", "[0-9]*",
          "Defines which minimum size the scanned file must have."),
    Param(kBasic, "size[file]<", 1, kOpen, "<size(int)>", "[0-9]*",
          "Defines which maximum size the scanned file must have."),
    Param(kBasic, "age[file]", 1, kOpen, "<days(int)>", kNumber,
          "Defines how many days ago the scanned file must have been changed."),
    Param(kBasic, "age[file]>", 1, kOpen, "<days(int)>", kBound,
          "Defines how many days ago the scanned file must have been changed at least."),
    Param(kBasic, "age[file]<", 1, kOpen, "<days(int)>", kBound,
          "Defines how many days ago the scanned file must have been changed at most."),
    Param(kBasic, "timestamp[file]", 10, 19, "<timestamp(yyyy-mm-dd[ hh:nn:ss])>",
          "[0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?",
          "Defines the time of the last change the scanned file must have."),
    // 10
    Param(kBasic, "exists[file]", 1, kOpen, "<filename(string)>", "",
          "Checks if a file with that name exists beside the scanned file."),
    Param(kBasic, "exists[file]!", 1, kOpen, "<filename(string)>", "",
          "Checks if a file with that name is missing beside the scanned file."),
    Param(kBasic, "attribs", 1, 5, "<attributes(string)>", "[RHSAD]+",
          "Defines which attributes (R, H, S, A, D) the scanned file must have."),
    Param(kHashes, "md5", 32, 32, "<hash(string[32])>", "[0-9A-F]{32}",
          "A simple MD5 check of the whole file."),
    Param(kHashes, "endmd5", 36, 99, "<sizefromend(int)>|<deltatoend(int)>|<hash(string[32])>",
          "[0-9A-Z|]*", "A MD5 check of the last bytes, optionally with an offset."),
    Param(kHashes, "sizemd5", 34, 99, "<size(int)>|<hash(string[32])>", "[0-9A-Z|]*",
          "A MD5 check of the first bytes of the file."),
    Param(kHashes, "crc32", 8, 8, "<hash(string[8])>", "[0-9A-Z]*",
          "A simple CRC check of the whole file."),
    Param(kAnywhere, "begin[searcharea]", 1, kOpen, "<offset(int)>", kBound,
          "Defines the offset where the search area of findtext and findbinary begins."),
    Param(kAnywhere, "end[searcharea]", 1, kOpen, "<offset(int)>", kBound,
          "Defines the offset where the search area of findtext and findbinary ends."),
    Param(kAnywhere, "section[searcharea]", 1, 8, "<sectionname(string)>", "",
          "Limits the search area of findtext and findbinary to the section with that name."),
    // 20
    Param(kAnywhere, "sectionindex[searcharea]", 1, 3, "<index(int)>", kNumber,
          "Limits the search area of findtext and findbinary to the section with that "
          "index."),
    Param(kAnywhere, "resource[searcharea]", 3, kOpen, "<type(string)>|<name(string)>",
          R"(.+\|.+)",
          "Limits the search area of findtext and findbinary to the resource with that name "
          "and of that type."),
    Param(kAnywhere, "findtext[searcharea]", 1, 99, "<text(string)>", "",
          "Searches in file in range defined by textbegin and textend using the Boyer-Moore "
          "algorithm."),
    Param(kAnywhere, "findbinary[searcharea]", 1, kOpen, "<text(hexstring)>", "[0-9A-F]*",
          "Searches for hex pattern in file in range defined by textbegin and textend using "
          "the Boyer-Moore algorithm."),
    Param(kAnywhere, "greptext[searcharea]", 1, 99, "<expression(string)>", "",
          "Searches in file in range defined by textbegin and textend for a regular "
          "expression."),
    Param(kAnywhere, "ephex", 34, 514, "<offset(int)>|<hh>[hh[hh[hh[hh]...]]]",
          R"([0-9]*|[0-9A-F\?]*)", "Bytes with offset from entry point, ?? as wildcard allowed."),
    Param(kAnywhere, "filetype", 2, 64, "<text(string)>",
          "ARJ|Audio|Basic|BMP|C|Cabinet|CHM|CSV|dBase|DelphiForm|ELF|EML|FLAC|HTML|Ini|"
          "JavaScript|JPEG|Link|MP3|NSIS|OGG|Pascal|PE|PEC|PHP|Picture|PNG|PZS|RAR|RIFF|RTF|SQL|"
          "sqlite|Tab|TAR|Text|UPX|Video|VisualBasicScript|Wave|XML|Zip",
          "Tests the file type, see wiki."),
    Param(kFlow, "askregreboot", 1, 1, "<flag(boolean)>", kFlag,
          "Asks the user to restart the system after the results were removed."),
    Param(kFlow, "silentregreboot", 1, 1, "<flag(boolean)>", kFlag,
          "Restarts the system after the results were removed, without asking the user."),
    Param(kFlow, "ignore", 1, 99, "<scanner-id(byte)>[+scanner-id(byte)[+scanner-id(byte)]]",
          R"([0-2](\+[0-2])*)",
          "Tells the scanner to break if it is of a given type. 0=VornakKX, 1=Wardlet, "
          "2=VornakFS"),
    // 30
    Param(kFlow, "modunload", 1, 1, "<flag(boolean)>", kFlag,
          "Unloads the scanned file from every process that loaded it before it is removed."),
    Param(kFlow, "unload[module]", 1, kOpen, "<modulename(string)>", "",
          "Unloads the module with that name from every process before the file is removed."),
    Param(kFlow, "close[handle]", 1, kOpen, "<handlename(string)>", "",
          "Closes the handle with that name in every process before the file is removed."),
    Param(kFlow, "fastclose[handle]", 1, kOpen, "<handlename(string)>", "",
          "Closes the handle with that name like close[handle], without suspending the "
          "process that holds it."),
    Param(kFlow, "reset[fastclose]", 1, 1, "<flag(boolean)>", kFlag,
          "Forgets the handles that fastclose[handle] collected so far."),
    Param(kFlow, "skipcount", 1, 5, "<linecount(int)>", "[0-9]*",
          "Skips the next X lines if reached (use as last parameter usually to use previous "
          "as conditions)"),
    Param(kFlow, "winver", 1, 99, "<version(string)>[-<version(string)>]", R"([0-9.\-]*)",
          "Limits the line to the given versions of Windows."),
    Param(kFlow, "iever", 1, 99, "<version(string)>[-<version(string)>]", R"([0-9.\-]*)",
          "Limits the line to the given versions of the web browser."),
    Param(kFlow, "flagifnofile", 1, 1, "<flag(boolean)>", kFlag,
          "Reports the line even when the file it names does not exist."),
    Param(kFlow, "rescan", 1, 1, "<flag(boolean)>", kFlag,
          "Scans the location again after the results were removed."),
    // 40
    Param(kFlow, "build", 1, 10, "<build(int)>", kNumber,
          "Limits the line to the given build of the scanner."),
    Param(kFlow, "build!", 1, 10, "<build(int)>", kNumber,
          "Limits the line to every build of the scanner but the given one."),
    Param(kFlow, "build>", 1, 10, "<build(int)>", kBound,
          "Limits the line to the given build of the scanner and newer ones."),
    Param(kFlow, "build<", 1, 10, "<build(int)>", kBound,
          "Limits the line to the given build of the scanner and older ones."),
    Param(kEnvironment, "setenv", 1, 99, "<name(string)>[=<value(string)>]", "[0-9A-Za-z_=]*",
          "Sets a variable of the scanner's environment for the lines that follow."),
    Param(kEnvironment, "chkenv", 3, 99, "<name(string)>=<value(string)>", "[0-9A-Za-z_=]*",
          "Checks if a variable of the scanner's environment holds the given value."),
    Param(kEnvironment, "isenv", 1, 99, "<name(string)>", "[0-9A-Za-z_]*",
          "Checks if a variable of the scanner's environment is set."),
    Param(kEnvironment, "clearenv", 1, 1, "<flag(boolean)>", kFlag,
          "Clears every variable of the scanner's environment."),
    Param(kEnvironment, "delenv", 1, 99, "<name(string)>", "[0-9A-Za-z_]*",
          "Deletes a variable of the scanner's environment."),
    Param(kDebugging, "msg[crit]", 1, 199, "<message(string)>", "",
          "Writes a critical message to the scan log."),
    // 50
    Param(kDebugging, "msg[info]", 1, 199, "<message(string)>", "",
          "Writes an information message to the scan log."),
    Param(kDebugging, "msg[warn]", 1, 199, "<message(string)>", "",
          "Writes a warning message to the scan log."),
    Param(kPeHeader, "checksum[peheader]", 8, 8, "<checksum(hexstring[8])>", "[0-9A-F]{8}",
          "Checks the checksum field of the executable header."),
    Param(kPeHeader, "entrypoint[peheader]", 8, 8, "<address(hexstring[8])>", "[0-9A-F]{8}",
          "Checks the entry point address of the executable header."),
    Param(kPeHeader, "timestamp[peheader]", 8, 8, "<timestamp(hexstring[8])>", "[0-9A-F]{8}",
          "Checks the link time stamp of the executable header."),
    Param(kPeHeader, "linkerversion[peheader]", 3, 7, "<major(int)>.<minor(int)>",
          R"([0-9]+\.[0-9]+)", "Checks the linker version of the executable header."),
    Param(kPeHeader, "importdirsize[peheader]", 1, 10, "<size(int)>", kNumber,
          "Checks the size of the import directory of the executable header."),
    Param(kPeHeader, "exportdirsize[peheader]", 1, 10, "<size(int)>", kNumber,
          "Checks the size of the export directory of the executable header."),
    Param(kPeExports, "md5[exports]", 32, 32, "<hash(string[32])>", kHash32,
          "Checks the MD5 of the names of the exported functions."),
    Param(kPeExports, "exists[export]", 1, kOpen, "<functionname(string)>", "",
          "The name of an exported function."),
    // 60
    Param(kPeExports, "count[exports]", 1, kOpen, "<count(int)>", kNumber,
          "Defines how many functions the file must export."),
    Param(kPeExports, "count[exports]>", 1, kOpen, "<count(int)>", kBound,
          "Defines how many functions the file must export at least."),
    Param(kPeExports, "count[exports]<", 1, kOpen, "<count(int)>", kBound,
          "Defines how many functions the file must export at most."),
    Param(kPeSections, "md5[sections]", 32, 32, "<hash(string[32])>", kHash32,
          "Checks the MD5 of the section table."),
    Param(kPeSections, "md5[section]", 34, kOpen, "<sectionname(string)>|<hash(string[32])>",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the section with that name."),
    Param(kPeSections, "md5[sectionindex]", 34, kOpen, "<index(int)>|<hash(string[32])>",
          R"([0-9]+\|[0-9A-F]{32})", "Checks the MD5 of the section with that index."),
    Param(kPeSections, "exists[section]", 1, 8, "<sectionname(string)>", "",
          "Checks if a section with that name exists."),
    Param(kPeSections, "exists[sectionindex]", 1, 3, "<index(int)>", kNumber,
          "Checks if a section with that index exists."),
    Param(kPeSections, "size[sections]", 1, kOpen, "<size(int)>", kNumber,
          "Checks the total size of all sections."),
    Param(kPeSections, "size[section]", 3, kOpen, "<sectionname(string)>|<size(int)>",
          R"(.+\|[0-9]+)", "Checks the size of the section with that name."),
    // 70
    Param(kPeSections, "size[sectionindex]", 3, kOpen, "<index(int)>|<size(int)>",
          R"([0-9]+\|[0-9]+)", "Checks the size of the section with that index."),
    Param(kPeSections, "count[sections]", 1, kOpen, "<count(int)>", kNumber,
          "Defines how many sections the file must have."),
    Param(kPeSections, "count[sections]>", 1, kOpen, "<count(int)>", kBound,
          "Defines how many sections the file must have at least."),
    Param(kPeSections, "count[sections]<", 1, kOpen, "<count(int)>", kBound,
          "Defines how many sections the file must have at most."),
    Param(kPeSections, "physicaladdress[sectionindex]", 10, kOpen,
          "<index(int)>|<address(hexstring[8])>", R"([0-9]+\|[0-9A-F]{8})",
          "Checks the file offset of the data of the section with that index."),
    Param(kPeSections, "physicalsize[sectionindex]", 3, kOpen, "<index(int)>|<size(int)>",
          R"([0-9]+\|[0-9]+)", "Checks the size of the data in the file of the section with "
          "that index."),
    Param(kPeSections, "virtualaddress[sectionindex]", 10, kOpen,
          "<index(int)>|<address(hexstring[8])>", R"([0-9]+\|[0-9A-F]{8})",
          "Checks the address in memory of the section with that index."),
    Param(kPeSections, "virtualsize[sectionindex]", 3, kOpen, "<index(int)>|<size(int)>",
          R"([0-9]+\|[0-9]+)", "Checks the size in memory of the section with that index."),
    Param(kPeSections, "characteristics[sectionindex]", 10, kOpen,
          "<index(int)>|<flags(hexstring[8])>", R"([0-9]+\|[0-9A-F]{8})",
          "Checks the characteristics flags of the section with that index."),
    Param(kPeResources, "md5[res]", 36, kOpen, "<type(string)>|<name(string)>|<hash(string[32])>",
          R"(.+\|.+\|[0-9A-F]{32})",
          "Checks the MD5 of the resource with that name and of that type."),
    // 80
    Param(kPeResources, "exists[res]", 3, kOpen, "<type(string)>|<name(string)>", R"(.+\|.+)",
          "Checks if a resource with that name and of that type exists."),
    Param(kPeResources, "exists[res]!", 3, kOpen, "<type(string)>|<name(string)>", R"(.+\|.+)",
          "Checks if a resource with that name and of that type is missing."),
    Param(kPeResources, "size[res]", 5, kOpen, "<type(string)>|<name(string)>|<size(int)>",
          R"(.+\|.+\|[0-9]+)", "Checks the size of the resource with that name and of that type."),
    Param(kPeResources, "size[res]>", 5, kOpen, "<type(string)>|<name(string)>|<size(int)>",
          R"(.+\|.+\|[0-9]*)",
          "Defines which minimum size the resource with that name and of that type must have."),
    Param(kPeResources, "size[res]<", 5, kOpen, "<type(string)>|<name(string)>|<size(int)>",
          R"(.+\|.+\|[0-9]*)",
          "Defines which maximum size the resource with that name and of that type must have."),
    Param(kPeResources, "count[restypes]", 1, kOpen, "<count(int)>", kNumber,
          "Defines how many resource types the file must have."),
    Param(kPeResources, "count[restypes]>", 1, kOpen, "<count(int)>", kBound,
          "Defines how many resource types the file must have at least."),
    Param(kPeResources, "count[restypes]<", 1, kOpen, "<count(int)>", kBound,
          "Defines how many resource types the file must have at most."),
    Param(kPeResources, "exists[restype]", 1, kOpen, "<type(string)>", "",
          "Checks if a resource of that type exists."),
    Param(kPeResources, "md5[bitmap]", 34, kOpen, "<name(string)>|<hash(string[32])>",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the bitmap resource with that name."),
    // 90
    Param(kPeResources, "md5[icon]", 34, kOpen, "<name(string)>|<hash(string[32])>",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the icon resource with that name."),
    Param(kPeVersions, "md5[version]", 32, 32, "<hash(string[32])>", kHash32,
          "Checks the MD5 of the whole version information."),
    Param(kPeVersions, "md5[verpart1]", 32, 32, "<hash(string[32])>", kHash32,
          "Checks the MD5 of the first part of the version information."),
    Param(kPeVersions, "md5[verpart2]", 32, 32, "<hash(string[32])>", kHash32,
          "Checks the MD5 of the second part of the version information."),
    Param(kPeVersions, "exists[version]!", 1, 1, "<flag(boolean)>", kFlag,
          "Checks if the version information is missing."),
    Param(kPeVersions, "field[version]", 2, kOpen, "<field(string)>|<data(string)>",
          R"(.+\|.*)", "Checks a field of the version information, such as CompanyName."),
    Param(kPeVersions, "field[version]!", 2, kOpen, "<field(string)>|<data(string)>",
          R"(.+\|.*)", "Checks if a field of the version information does not hold the data."),
    Param(kAuthenticity, "authx509", 3, 199, "<field(string)>:<data(field)>",
          R"([0-9A-Za-z:.,;/\-& ]*)", "Checks the code signature of signable file formats."),
    Param(kAuthenticity, "exists[cert]", 1, 1, "<flag(boolean)>", kFlag,
          "Checks if the file carries a certificate."),
    Param(kAuthenticity, "exists[authx509]", 1, 1, "<flag(boolean)>", kFlag,
          "Checks if the file carries a code signature."),
    // 100
    Param(kAuthenticity, "exists[cert]!", 1, 1, "<flag(boolean)>", kFlag,
          "Checks if the file carries no certificate."),
    Param(kAuthenticity, "exists[authx509]!", 1, 1, "<flag(boolean)>", kFlag,
          "Checks if the file carries no code signature."),
    Param(kSpecialFormats, "ini", 4, kOpen, "<section(string)>|<value(string)>|<data(string)>",
          R"(.+\|.+\|.*)", "Checks a value of an ini file."),
    Param(kSpecialFormats, "inilinkbranch", 3, kOpen, "<section(string)>|<value(string)>",
          R"(.+\|.+)",
          "Tests the file that a value of an ini file names with the parameters that follow."),
    Param(kSpecialFormats, "target[link]", 1, kOpen, "<filename(string)>", "",
          "Checks the target of a link file."),
    Param(kSpecialFormats, "targetbranch[link]", 1, 1, "<flag(boolean)>", kFlag,
          "Tests the target of a link file with the parameters that follow."),
    Param(kSpecialFormats, "params[link]", 1, kOpen, "<parameters(string)>", "",
          "Checks the command line parameters of a link file."),
    Param(kOutdated, "filesize", 1, kOpen, "<size(int)>", "[0-9]*",
          "Defines which size the scanned file must have."),
    Param(kOutdated, "filesize>", 1, kOpen, "<size(int)>", "[0-9]*",
          "Defines which minimum size the scanned file must have."),
    Param(kOutdated, "filesize<", 1, kOpen, "<size(int)>", "[0-9]*",
          "Defines which maximum size the scanned file must have."),
    // 110
    Param(kOutdated, "vermd5", 32, 32, kOldHash, kHash32,
          "Checks the MD5 of the whole version information."),
    Param(kOutdated, "vermd5t1", 32, 32, kOldHash, kHash32,
          "Checks the MD5 of the first part of the version information."),
    Param(kOutdated, "vermd5t2", 32, 32, kOldHash, kHash32,
          "Checks the MD5 of the second part of the version information."),
    Param(kOutdated, "vermissing", 1, 1, "flag(boolean)", kFlag,
          "Checks if the version information is missing."),
    Param(kOutdated, "verfield", 2, kOpen, "field(string)|data(string)", R"(.+\|.*)",
          "Checks a field of the version information, such as CompanyName."),
    Param(kOutdated, "verfield!", 2, kOpen, "field(string)|data(string)", R"(.+\|.*)",
          "Checks if a field of the version information does not hold the data."),
    Param(kOutdated, "exportmd5", 32, 32, kOldHash, kHash32,
          "Checks the MD5 of the names of the exported functions."),
    Param(kOutdated, "secmd5", 32, 32, kOldHash, kHash32, "Checks the MD5 of the section table."),
    Param(kOutdated, "ssecmd5", 34, kOpen, "sectionname(string)|nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the section with that name."),
    Param(kOutdated, "resmd5", 36, kOpen,
          "type(string)|name(string)|nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", R"(.+\|.+\|[0-9A-F]{32})",
          "Checks the MD5 of the resource with that name and of that type."),
    // 120
    Param(kOutdated, "brmd5", 34, kOpen, "name(string)|nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the bitmap resource with that name."),
    Param(kOutdated, "iconmd5", 34, kOpen, "name(string)|nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
          R"(.+\|[0-9A-F]{32})", "Checks the MD5 of the icon resource with that name."),
    Param(kOutdated, "resexists", 3, kOpen, "type(string)|name(string)", R"(.+\|.+)",
          "Checks if a resource with that name and of that type exists."),
    Param(kOutdated, "resexists!", 3, kOpen, "type(string)|name(string)", R"(.+\|.+)",
          "Checks if a resource with that name and of that type is missing."),
    Param(kOutdated, "ressize", 5, kOpen, "type(string)|name(string)|size(int)",
          R"(.+\|.+\|[0-9]+)", "Checks the size of the resource with that name and of that type."),
    Param(kOutdated, "restypecount", 1, kOpen, "count(int)", kNumber,
          "Defines how many resource types the file must have."),
    Param(kOutdated, "restypeexists", 1, kOpen, "type(string)", "",
          "Checks if a resource of that type exists."),
    Param(kOutdated, "secexists", 1, 8, "sectionname(string)", "",
          "Checks if a section with that name exists."),
    Param(kOutdated, "secsize", 1, kOpen, "size(int)", kNumber,
          "Checks the total size of all sections."),
    Param(kOutdated, "ssecsize", 3, kOpen, "sectionname(string)|size(int)", R"(.+\|[0-9]+)",
          "Checks the size of the section with that name."),
    // 130
    Param(kOutdated, "exportfunc", 1, kOpen, "functionname(string)", "",
          "The name of an exported function."),
    Param(kOutdated, "exportcount", 1, kOpen, "count(int)", kNumber,
          "Defines how many functions the file must export."),
    Param(kOutdated, "exportcount>", 1, kOpen, "count(int)", kBound,
          "Defines how many functions the file must export at least."),
    Param(kOutdated, "exportcount<", 1, kOpen, "count(int)", kBound,
          "Defines how many functions the file must export at most."),
    Param(kOutdated, "textbegin", 1, kOpen, "offset(int)", kBound,
          "Defines the offset where the search area of findtext and findbinary begins."),
    Param(kOutdated, "textend", 1, kOpen, "offset(int)", kBound,
          "Defines the offset where the search area of findtext and findbinary ends."),
    Param(kOutdated, "textsection", 1, 8, "sectionname(string)", "",
          "Limits the search area of findtext and findbinary to the section with that name."),
    Param(kOutdated, "textinstream", 1, 99, "text(string)", "",
          "Searches in file in range defined by textbegin and textend using the Boyer-Moore "
          "algorithm."),
    Param(kOutdated, "bininstream", 1, kOpen, "text(hexstring)", "[0-9A-F]*",
          "Searches for hex pattern in file in range defined by textbegin and textend using "
          "the Boyer-Moore algorithm."),
    Param(kOutdated, "textgrep", 1, 99, "expression(string)", "",
          "Searches in file in range defined by textbegin and textend for a regular "
          "expression."),
    // 140
    Param(kOutdated, "pesec", 1, kOpen, "count(int)", kNumber,
          "Defines how many sections the file must have."),
}};

constinit const std::array<TAdvParamConvertPair, kAdvParamConvertPairCount>
    AdvParamConvertPairs = {{
    {"exists[res]", "resexists"},
    {"exists[res]!", "resexists!"},
    {"exists[restype]", "restypeexists"},
    {"exists[section]", "secexists"},
    {"count[restypes]", "restypecount"},
    {"exists[export]", "exportfunc"},
    {"count[exports]", "exportcount"},
    {"count[exports]>", "exportcount>"},
    {"count[exports]<", "exportcount<"},
    {"size[res]", "ressize"},
    {"size[res]>", "ressize>"},
    {"size[res]<", "ressize<"},
    {"size[sections]", "secsize"},
    {"size[section]", "ssecsize"},
    {"count[sections]", "pesec"},
    {"md5[exports]", "exportmd5"},
    {"md5[section]", "ssecmd5"},
    {"md5[sections]", "secmd5"},
    {"md5[res]", "resmd5"},
    {"md5[bitmap]", "brmd5"},
    {"md5[icon]", "iconmd5"},
    {"md5[version]", "vermd5"},
    {"md5[verpart1]", "vermd5t1"},
    {"md5[verpart2]", "vermd5t2"},
    {"exists[version]!", "vermissing"},
    {"field[version]", "verfield"},
    {"field[version]!", "verfield!"},
    {"begin[searcharea]", "textbegin"},
    {"end[searcharea]", "textend"},
    {"section[searcharea]", "textsection"},
    {"findtext[searcharea]", "textinstream"},
    {"findbinary[searcharea]", "bininstream"},
    {"greptext[searcharea]", "textgrep"},
}};

constinit const std::array<std::string_view, kRuleCategoryCount> RuleCategories = {
    "Dialer", "Trojan", "Keylogger", "Spyware", "Adware", "Worm",   "Hijacker",
    "Tracks", "Security", "Malware", "LSP",     "Test",   "Cookie", "PUPS",
};

constinit const std::array<std::string_view, kRuleCommentMaskCount> RuleCommentMasks = {
    "// {Cat:?*}{Cnt:?*}",
    R"(// {Det:?*,????-??-??})",
    "// {Cnt:?*}{Thread:?*}{Post:?*}",
};

constinit const std::array<std::string_view, kFixedLocationCommandCount>
    FixedLocationCommands = {
    "WinDir",      "SystemDir",   "ProgramDir",     "TempDir",
    "WinFile",     "SystemFile",  "ProgramFile",    "TempFile",
    "AutoRunByValue", "AutoRunByFilename", "PersonalGroup",
};

const TValidRdiCommand* FindRdiCommand(std::string_view name) {
  const auto it = std::find_if(ValidRdiCommands.begin(), ValidRdiCommands.end(),
                               [name](const TValidRdiCommand& row) { return row.Name == name; });
  return it == ValidRdiCommands.end() ? nullptr : &*it;
}

const TValidAdvancedParam* FindAdvancedParam(std::string_view name) {
  const auto it =
      std::find_if(ValidAdvancedParams.begin(), ValidAdvancedParams.end(),
                   [name](const TValidAdvancedParam& row) { return row.Name == name; });
  return it == ValidAdvancedParams.end() ? nullptr : &*it;
}

}  // namespace kx::rules
// clang-format on
