#!/usr/bin/python3
# Drives Python's own FTP client, ftplib, through one operation against a
# server, for the client tests: every command it sends and every reply it
# reads go to standard output (debug level 2), and what a listing gave as
# "mlsd", "nlst" and "dir" lines.
#
#   ftplib_client.py [--tls=CAFILE] HOST PORT USER PASSWORD passive|active OPERATION [ARG...]
#
# With --tls the session is FTP_TLS: AUTH TLS before the login, the
# server's chain checked against CAFILE, PROT P, and each data connection
# resuming the control connection's TLS session, as ftplib's users do
# against servers that require it (ftplib itself does not pass it on).
#
#   list                    mlsd(), nlst() and dir() of the login directory
#   download REMOTE LOCAL   retrbinary, as many pairs as given
#   upload LOCAL REMOTE     storbinary, as many pairs as given
#   resume REMOTE LOCAL     retrbinary(rest=size of LOCAL), appending to LOCAL
#   reput LOCAL REMOTE      storbinary(rest=size of REMOTE) of LOCAL from there
#   mkdir NAME | rmdir NAME | delete NAME | rename FROM TO
#
# Exits 0 when every step went through, 1 on any FTP or socket error.
import ftplib
import os
import ssl
import sys

TIMEOUT = 10  # seconds for every socket operation


class SessionReusingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's session."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def main(argv):
    authority = None
    if len(argv) > 1 and argv[1].startswith("--tls="):
        authority = argv[1][len("--tls="):]
        argv = argv[:1] + argv[2:]
    host, port, user, password, mode, operation = argv[1:7]
    args = argv[7:]
    if authority is None:
        ftp = ftplib.FTP(timeout=TIMEOUT)
    else:
        ftp = SessionReusingFTP_TLS(context=ssl.create_default_context(cafile=authority), timeout=TIMEOUT)
    ftp.set_debuglevel(2)
    ftp.connect(host, int(port))
    ftp.login(user, password)
    if authority is not None:
        ftp.prot_p()
    ftp.set_pasv(mode == "passive")
    if operation == "list":
        # The facts asked for with OPTS MLST, as ftplib sends it first.
        for name, facts in ftp.mlsd(facts=["type", "size"]):
            print("mlsd", facts.get("type", "?"), facts.get("size", "?"), name, sep="\t")
        for name in ftp.nlst():
            print("nlst", name, sep="\t")
        lines = []
        ftp.dir(lines.append)
        for line in lines:
            print("dir", line, sep="\t")
    elif operation == "download":
        for remote, local in zip(args[0::2], args[1::2]):
            with open(local, "wb") as out:
                ftp.retrbinary("RETR " + remote, out.write)
    elif operation == "upload":
        for local, remote in zip(args[0::2], args[1::2]):
            with open(local, "rb") as source:
                ftp.storbinary("STOR " + remote, source)
    elif operation == "resume":
        remote, local = args
        offset = os.path.getsize(local)
        with open(local, "ab") as out:
            ftp.retrbinary("RETR " + remote, out.write, rest=offset)
    elif operation == "reput":
        local, remote = args
        ftp.voidcmd("TYPE I")
        offset = ftp.size(remote)
        with open(local, "rb") as source:
            source.seek(offset)
            ftp.storbinary("STOR " + remote, source, rest=offset)
    elif operation == "mkdir":
        ftp.mkd(args[0])
    elif operation == "rmdir":
        ftp.rmd(args[0])
    elif operation == "delete":
        ftp.delete(args[0])
    elif operation == "rename":
        ftp.rename(args[0], args[1])
    else:
        print("unknown operation", operation, file=sys.stderr)
        return 2
    ftp.quit()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (ftplib.Error, OSError, EOFError) as error:
        print("ftplib failed:", type(error).__name__, error, file=sys.stderr)
        sys.exit(1)
