# cmake -DFROM=text -DTO=file -P CrLf.cmake: a text file with Windows line ends, for Notepad.
file(READ "${FROM}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TO}" "${text}")
