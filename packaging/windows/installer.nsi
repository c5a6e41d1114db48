; The Windows installer of RepairPx, built by makensis (Debian's nsis) from the program folder the
; zip holds (cmake/Windows.cmake): the program folder in Program Files, Start-menu entries for the
; window and the manual, and an uninstaller in Windows' list of programs. It writes nothing else,
; and its uninstaller removes exactly what it put there (a folder that holds files of the user's,
; such as RECOVERY folders beside the sample tables, stays with them).
;   makensis -DVERSION=1.1.0 -DARCH=win64|win32 -DFILES=<folder of install.nsh, uninstall.nsh>
;            -DOUT=<installer.exe> installer.nsi
Unicode true
!if ${ARCH} == win64
  Target amd64-unicode
!else
  Target x86-unicode
!endif
SetCompressor /SOLID lzma
!include LogicLib.nsh
!include x64.nsh

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\RepairPx"
Name "RepairPx ${VERSION}"
OutFile "${OUT}"
!if ${ARCH} == win64
  InstallDir "$PROGRAMFILES64\RepairPx"
!else
  InstallDir "$PROGRAMFILES\RepairPx"
!endif
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "RepairPx"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "RepairPx ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "RepairPx developers"
VIAddVersionKey /LANG=1033 "LegalCopyright" "RepairPx developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
!if ${ARCH} == win64
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "This is the 64-bit RepairPx; this Windows needs the 32-bit one (RepairPx-setup-win32.exe)."
    Abort
  ${EndIf}
  SetRegView 64
!endif
FunctionEnd

Function un.onInit
  SetShellVarContext all
!if ${ARCH} == win64
  SetRegView 64
!endif
FunctionEnd

Section "RepairPx"
  !include "${FILES}/install.nsh"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateDirectory "$SMPROGRAMS\RepairPx"
  CreateShortcut "$SMPROGRAMS\RepairPx\RepairPx.lnk" "$INSTDIR\RepairPx.exe" "" "$INSTDIR\RepairPx.exe" 0
  CreateShortcut "$SMPROGRAMS\RepairPx\RepairPx manual.lnk" "$INSTDIR\MANUAL.txt"
  WriteRegStr HKLM "${KEY}" "DisplayName" "RepairPx ${VERSION}"
  WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${KEY}" "Publisher" "RepairPx developers"
  WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\RepairPx.exe"
  WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\RepairPx\RepairPx.lnk"
  Delete "$SMPROGRAMS\RepairPx\RepairPx manual.lnk"
  RMDir "$SMPROGRAMS\RepairPx"
  !include "${FILES}/uninstall.nsh"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${KEY}"
SectionEnd
