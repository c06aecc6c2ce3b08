# Sourced by the benchmarks: starts vsftpd in the foreground on 127.0.0.1 (as root, for its
# chroot) with its own configuration. Uploads go to $work/root/up as the anonymous user.
# With VSFTPD_TLS=1, a certificate for localhost is made here, logins and data are forced over
# TLS, every data connection must resume the control connection's TLS session
# (require_ssl_reuse), and an upload counts only when it ends with a close_notify
# (strict_ssl_read_eof).
# VSFTPD_ADDRESS (default 127.0.0.1) is the address it listens on; VSFTPD_CONF adds lines to
# its configuration.
# Needs $work (a fresh directory); sets $port, $cert (with TLS) and $server; cleanup_server
# stops it.
[ "$(id -u)" -eq 0 ] || { echo "run as root (vsftpd needs it for its chroot)" >&2; exit 1; }
[ -x /usr/sbin/vsftpd ] || { echo "install vsftpd" >&2; exit 1; }
mkdir -p "$work/root/up" /var/run/vsftpd/empty
chown ftp "$work/root/up"
chmod 555 "$work/root"
tls_conf=
if [ "${VSFTPD_TLS:-0}" = 1 ]; then
    cert=$work/cert.pem
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
        -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$cert" 2> /dev/null
    tls_conf="ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
strict_ssl_read_eof=YES
ssl_ciphers=HIGH
rsa_cert_file=$cert
rsa_private_key_file=$work/key.pem"
fi
address=${VSFTPD_ADDRESS:-127.0.0.1}
port=$(/usr/bin/python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$address")
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
no_anon_password=YES
anon_umask=022
anon_root=$work/root
secure_chroot_dir=/var/run/vsftpd/empty
pasv_enable=YES
$tls_conf
seccomp_sandbox=NO
xferlog_enable=NO
${VSFTPD_CONF:-}
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
server=$!
for _ in $(seq 100); do
    (exec 3<> "/dev/tcp/$address/$port") 2> /dev/null && break
    sleep 0.05
done
cleanup_server() {
    if [ -n "${server:-}" ]; then kill "$server" 2> /dev/null || true; wait "$server" 2> /dev/null || true; fi
}
