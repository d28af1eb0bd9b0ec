; Installer of the Corvel plug-in for 64-bit Windows, built by scripts/package:
;   makensis -DVERSION=1.0.0.1 -DYEAR=2026 -DAEX=/abs/Corvel.aex -DOFX=/abs/Corvel.ofx.bundle
;            -DOUTFILE=/abs/setup.exe corvel.nsi
;
; Installs Corvel.aex and "Uninstall Corvel.exe" into the host application's shared plug-in
; folder (or the folder chosen on the directory page, or given with /D=), and registers the
; uninstaller in the 64-bit registry under Uninstall\Corvel. The folders it had to create are
; recorded there too (CreatedFolders), so the uninstaller removes them again, and only them,
; and only when they are empty.
;
; The OpenFX bundle (its Win64 binary and icon) goes into the common OpenFX folder,
; Common Files\OFX\Plugins\Corvel.ofx.bundle, where every OpenFX host looks; it is a component
; chosen by default, so a silent install puts it there too. The uninstaller removes it, and
; the OFX folders the install created, again only when they are empty.
;
; Exit codes: 0 installed (or removed); 1 cancelled by the user; 2 stopped: Corvel.aex is in
; use (the host application is running) or a folder or registry key could not be written;
; 740 not run as an administrator.

!ifndef VERSION | YEAR | AEX | OFX | OUTFILE
  !error "define VERSION, YEAR, AEX, OFX and OUTFILE (scripts/package does)"
!endif

Unicode true
; The installer is itself a 64-bit program, like the plug-in: 32-bit Windows, which cannot
; load Corvel.aex, does not start it at all but says that the app cannot run on this PC
; (a silent deployment gets the error "not a valid Win32 application", code 193).
Target amd64-unicode

!define PRODUCT "Corvel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvel"
!define UNINSTALLER "Uninstall Corvel.exe"
!define OFX_PLUGINS "$COMMONFILES64\OFX\Plugins"
!define OFX_BUNDLE "Corvel.ofx.bundle"
!define OFX_ICON "com.corvel.EdgeRework.png"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Adobe\Common\Plug-ins\7.0\MediaCore\Pellmark"
; Installing again offers the folder of the installed copy (a 64-bit process reads the
; 64-bit registry view). /D= overrides both.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written (the host has Corvel.aex loaded) offers Retry or Cancel;
; never Ignore, which would leave the old library and report success. Silent mode cancels.
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ABORTWARNING
!define MUI_DIRECTORYPAGE_TEXT_TOP "Setup will install Corvel.aex into the folder below: the host application's shared plug-in folder, where every application that uses the host's plug-ins finds it. To install it somewhere else, click Browse and choose another folder."
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Corvel ${VERSION} is installed"
!define MUI_FINISHPAGE_TEXT "Corvel.aex is in $INSTDIR.$\r$\n$\r$\nRestart the host application: the effect is Corvel, in the category Pellmark.$\r$\n$\r$\nTo remove it, use Corvel in the system's list of installed apps."
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Version resources of the installer; the uninstaller it writes carries the same.
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright ${YEAR} ${PRODUCT}"

; Folders that did not exist before this install, deepest first, each followed by "|".
Var CreatedFolders
; The same for the OpenFX folders, and the bundle's folder when it is installed.
Var OfxCreatedFolders
Var OfxBundle

; RequireAdmin: plug-in folders under Program Files and HKLM are writable by administrators
; only; anyone else is told so, and a silent run exits with 740 (elevation required).
!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Corvel must be installed and removed by an administrator." /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
!macroend

; RemoveFolders: removes each folder of a "|"-terminated list (as in CreatedFolders) that is
; empty; a folder that holds anything else stays. Takes the list from the stack.
!macro RemoveFoldersFunction UN
Function ${UN}RemoveFolders
  Exch $0
  Push $1
  Push $2
  Push $3
  ${Do}
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    StrCpy $2 0
    ${Do}
      StrCpy $3 $0 1 $2
      ${If} $3 == "|"
      ${OrIf} $3 == ""
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $1 $0 $2
    IntOp $2 $2 + 1
    StrCpy $0 $0 "" $2
    ${If} $1 != ""
      RMDir $1
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro RemoveFoldersFunction ""
!insertmacro RemoveFoldersFunction "un."

; FileKiB: size of the file named on the stack in KiB, rounded up; 0 if it does not exist.
Function FileKiB
  Exch $0
  Push $1
  ClearErrors
  FileOpen $1 $0 r
  ${If} ${Errors}
    StrCpy $0 0
  ${Else}
    FileSeek $1 0 END $0
    FileClose $1
    IntOp $0 $0 + 1023
    IntOp $0 $0 / 1024
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; NewFolders: the folders of the path on the stack that do not exist yet, from the path
; upward, as a "|"-terminated list on the stack.
Function NewFolders
  Exch $0
  Push $1
  Push $2
  StrCpy $2 ""
  ${Do}
    ${If} $0 == ""
    ${OrIf} ${FileExists} "$0\*.*"
      ${Break}
    ${EndIf}
    StrCpy $2 "$2$0|"
    StrCpy $1 $0
    ${GetParent} $1 $0
    ${If} $0 == $1
      ${Break}
    ${EndIf}
  ${Loop}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

; A failed install (Corvel.aex in use and Cancel chosen) takes back the folders it created.
Function .onInstFailed
  Push $CreatedFolders
  Call RemoveFolders
  Push $OfxCreatedFolders
  Call RemoveFolders
FunctionEnd

; The OpenFX bundle first, so that the registry written by the next section records it.
Section "OpenFX plug-in (Common Files\OFX\Plugins)" SecOfx
  SetRegView 64
  ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "OfxCreatedFolders"
  ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "OfxBundle"
  StrCpy $OfxBundle "${OFX_PLUGINS}\${OFX_BUNDLE}"
  Push "$OfxBundle\Contents\Win64"
  Call NewFolders
  Pop $OfxCreatedFolders
  ; Installed before: the folders that install created are still ours to remove.
  ${If} $R4 == $OfxBundle
    StrCpy $OfxCreatedFolders "$OfxCreatedFolders$R3"
  ${EndIf}
  SetOutPath "$OfxBundle\Contents\Win64"
  File "${OFX}\Contents\Win64\Corvel.ofx"
  SetOutPath "$OfxBundle\Contents\Resources"
  File "${OFX}\Contents\Resources\${OFX_ICON}"
SectionEnd

Section "Corvel.aex" SecAex
  SectionIn RO
  SetRegView 64
  ; $R0, $R1: where an earlier install is registered, and the folders it created.
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "CreatedFolders"

  ; The folders of $INSTDIR that do not exist yet, from $INSTDIR upward.
  StrCpy $CreatedFolders ""
  StrCpy $0 $INSTDIR
  ${Do}
    ${If} $0 == ""
    ${OrIf} ${FileExists} "$0\*.*"
      ${Break}
    ${EndIf}
    StrCpy $CreatedFolders "$CreatedFolders$0|"
    StrCpy $1 $0
    ${GetParent} $1 $0
    ${If} $0 == $1
      ${Break}
    ${EndIf}
  ${Loop}
  ; Installing again into the same folder: the folders the first install created are still
  ; ours to remove.
  ${If} $CreatedFolders == ""
  ${AndIf} $R0 == $INSTDIR
    StrCpy $CreatedFolders $R1
  ${EndIf}

  SetOutPath $INSTDIR
  File "${AEX}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; Installed into another folder than before: the earlier copy goes, so that the host never
  ; finds two.
  ${If} $R0 != ""
  ${AndIf} $R0 != $INSTDIR
    DetailPrint "Removing the earlier install in $R0"
    Delete "$R0\Corvel.aex"
    Delete "$R0\${UNINSTALLER}"
    Push $R1
    Call RemoveFolders
  ${EndIf}

  Push "$INSTDIR\Corvel.aex"
  Call FileKiB
  Pop $0
  Push "$INSTDIR\${UNINSTALLER}"
  Call FileKiB
  Pop $1
  IntOp $0 $0 + $1
  ${If} $OfxBundle != ""
    Push "$OfxBundle\Contents\Win64\Corvel.ofx"
    Call FileKiB
    Pop $1
    IntOp $0 $0 + $1
  ${EndIf}

  ; Values of an earlier install go, so the key holds exactly this install's; an OpenFX
  ; bundle installed before and not chosen now stays recorded, so the uninstaller finds it.
  ${If} $OfxBundle == ""
    ReadRegStr $OfxBundle HKLM "${UNINSTALL_KEY}" "OfxBundle"
    ReadRegStr $OfxCreatedFolders HKLM "${UNINSTALL_KEY}" "OfxCreatedFolders"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ClearErrors
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegStr HKLM "${UNINSTALL_KEY}" "CreatedFolders" "$CreatedFolders"
  ${If} $OfxBundle != ""
    WriteRegStr HKLM "${UNINSTALL_KEY}" "OfxBundle" "$OfxBundle"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "OfxCreatedFolders" "$OfxCreatedFolders"
  ${EndIf}
  ${If} ${Errors}
    Abort "Could not register the uninstaller under HKLM\${UNINSTALL_KEY}."
  ${EndIf}
  DetailPrint "Restart the host application to load Corvel."
SectionEnd

Function un.onInit
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

Section "Uninstall"
  SetRegView 64
  ; Only the install this uninstaller belongs to: its record names this folder.
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "CreatedFolders"
  GetFullPathName /SHORT $0 $R0
  GetFullPathName /SHORT $1 $INSTDIR
  StrCpy $R2 0
  ${If} $R0 == $INSTDIR
  ${OrIf} $0 == $1
    StrCpy $R2 1
  ${EndIf}

  ; The host application holds Corvel.aex while it runs.
  retry_delete:
  ClearErrors
  Delete "$INSTDIR\Corvel.aex"
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Corvel.aex is in use. Quit the host application and click Retry." /SD IDCANCEL IDRETRY retry_delete
    SetErrorLevel 2
    Abort "Corvel.aex is in use; nothing was removed."
  ${EndIf}

  ; Run from its own folder (with _?=, which waits for the end) the uninstaller cannot
  ; delete itself while it runs, but it can move itself out of the folder: into the
  ; temporary folder, from where Windows deletes it at the next restart.
  Delete "$INSTDIR\${UNINSTALLER}"
  ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    GetTempFileName $0
    Delete $0
    ClearErrors
    Rename "$INSTDIR\${UNINSTALLER}" $0
    ${If} ${Errors}
      Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
    ${Else}
      Delete /REBOOTOK $0
    ${EndIf}
  ${EndIf}

  ${If} $R2 == 1
    Push $R1
    Call un.RemoveFolders
    ; The OpenFX bundle, when this install put it there.
    ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "OfxBundle"
    ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "OfxCreatedFolders"
    ${If} $R3 != ""
      Delete "$R3\Contents\Win64\Corvel.ofx"
      ${If} ${FileExists} "$R3\Contents\Win64\Corvel.ofx"
        Delete /REBOOTOK "$R3\Contents\Win64\Corvel.ofx"
      ${EndIf}
      Delete "$R3\Contents\Resources\${OFX_ICON}"
      RMDir "$R3\Contents\Win64"
      RMDir "$R3\Contents\Resources"
      RMDir "$R3\Contents"
      RMDir "$R3"
      Push $R4
      Call un.RemoveFolders
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
