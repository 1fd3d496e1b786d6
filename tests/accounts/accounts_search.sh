#!/usr/bin/env bash
# Search as a real account (root only): hanako's mail in all three folders,
# mail that taro and jiro sent her, found by a Japanese word as hanako; her
# index lies in her own cache folder, 0700 with files 0600, closed to the
# others; a link taro plants in her Received is not followed into her
# files; a mail she deletes is no longer found. Then taro sends her 200
# mails of 256 KiB of random kanji: her cache stays within 3x what he sent,
# every one of them is still found by its text, and a query of 100 single
# kanji answers (its CPU time and the probe's memory are printed).
# Usage: accounts_search.sh search_probe quillbox-setup
set -uo pipefail
. "$(dirname "$0")/../support/accounts.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[ $# -eq 2 ] || { echo "usage: $0 search_probe quillbox-setup"; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "creating the accounts taro, hanako and jiro needs root"
for tool in useradd runuser iconv stat; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/quill-search.XXXXXX) || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
for u in taro hanako jiro; do
  add_account "$u" || fail "useradd $u"
done
prog=$work/prog
mkdir -m 0755 "$prog" "$work/var"
chmod 1777 "$work/var"
ln -s "$work/var" "$prog/UserMail"
install -m 0755 "$1" "$work/search_probe"
"$2" "$work/var" >/dev/null || fail "the setup command failed"
tree=$prog/UserMail
home_hanako=$(getent passwd hanako | cut -d: -f6)
cache=$home_hanako/.cache/quillbox

# put USER FOLDER NAME FROM SUBJECT BODY: a mail in Shift-JIS, written as USER.
put() {
  printf 'From : %s\r\nTo : hanako\r\nDate : 11/20/24\r\nTime : 9:30:00\r\nSubject : %s\r\n%s\r\n%s' \
    "$4" "$5" "----------------------------------------------" "$6" | iconv -f UTF-8 -t CP932 \
    | runuser -u "$1" -- sh -c 'umask 077; cat > "$0"' "$tree/hanako/$2/$3" || fail "$1 could not write $2/$3"
}
put taro Received '[20241120-93000]taro.TXT' taro '会議室の予約' '第二会議室です。'
put jiro Received '[20241121-93000]jiro.TXT' jiro '昼食' 'カレーにします。'
put hanako Saved '[20241115-93000]saburo.TXT' saburo 'lunch' '会議室の後で。'
put hanako Sended '[20241125-93000]hanako.TXT' hanako 'Re: 会議室の予約' '了解'

# taro plants a link to her private file, which holds the word, in her Received.
secret=$home_hanako/quill-private.txt
printf 'From : x\r\nTo : x\r\nDate : x\r\nTime : x\r\nSubject : 会議室\r\n-\r\nSECRET\r\n' >"$secret"
chown hanako: "$secret"
chmod 0600 "$secret"
runuser -u taro -- ln -s "$secret" "$tree/hanako/Received/[1]taro.TXT" || fail "taro could not plant the link"

probe() { runuser -u "$1" -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd "$1" | cut -d: -f6)" LANG=C.UTF-8 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$work/search_probe" "$prog" "$2"; }

out=$(probe hanako '会議室') || fail "hanako's search failed: $out"
found=$(echo "$out" | grep -E '^(Received|Saved|Sended) ')
expected="Sended [20241125-93000]hanako.TXT
Received [20241120-93000]taro.TXT
Saved [20241115-93000]saburo.TXT"
[ "$found" = "$expected" ] || fail "hanako's search found: '$found'"
[ -z "$(probe hanako SECRET | grep -E '^(Received|Saved|Sended) ')" ] || fail "the planted link was followed into her file"

index=$cache/$(echo "$out" | sed -n 's/^index //p')
[ "$(stat -c '%a %U' "$index")" = "700 hanako" ] || fail "index folder: $(stat -c '%a %U' "$index")"
files=$(find "$index" -type f | wc -l)
[ "$files" -gt 0 ] || fail "no index files"
[ -z "$(find "$index" -type f ! -perm 0600)" ] || fail "index files not 0600: $(find "$index" -type f ! -perm 0600)"
[ -z "$(find "$index" -type f ! -user hanako)" ] || fail "index files not hanako's"
runuser -u taro -- ls "$index" >/dev/null 2>&1 && fail "taro can list hanako's index"
runuser -u taro -- cat "$index/docdata.glass" >/dev/null 2>&1 && fail "taro can read hanako's index"

# Deleted in Saved: no longer found.
runuser -u hanako -- rm "$tree/hanako/Saved/[20241115-93000]saburo.TXT"
found=$(probe hanako '会議室' | grep -E '^(Received|Saved|Sended) ')
[ "$found" = "Sended [20241125-93000]hanako.TXT
Received [20241120-93000]taro.TXT" ] || fail "after the delete the search found: '$found'"
rm -f "$secret"

# taro fills her Received with random kanji (JIS level 1, Shift-JIS), lines
# of 64 characters, 256 KiB each.
command -v perl >/dev/null || skip "perl is not installed"
planted=200
runuser -u taro -- perl -e '
  srand(29);
  my ($dir, $n) = @ARGV;
  for my $i (1 .. $n) {
    open(my $f, ">", sprintf("%s/[20240101-%d]taro.TXT", $dir, 100000 + $i)) or die;
    print $f "From : taro\r\nTo : hanako\r\nDate : 1/1/24\r\nTime : 9:00:00\r\nSubject : x\r\n", "-" x 46, "\r\n";
    my $bytes = 0;
    while ($bytes < 256 * 1024) {
      my $line = join("", map { chr(0x89 + int(rand(15))) . chr((0x40 .. 0x7E, 0x80 .. 0xFC)[int(rand(188))]) } 1 .. 64);
      print $f $line, "\r\n";
      $bytes += length($line) + 2;
    }
    close($f);
  }' "$tree/hanako/Received" "$planted" || fail "taro could not send the mails"
planted_bytes=$(cat "$tree/hanako/Received/"\[20240101-1* | wc -c)
query=$(perl -e 'srand(7); print join(" ", map { chr(0x89 + int(rand(15))) . chr(0x40 + int(rand(63))) } 1 .. 100)' \
  | iconv -f CP932 -t UTF-8) || fail "no query"
out=$(probe hanako "$query") || fail "the search of 100 kanji failed: $out"
found=$(echo "$out" | grep -c '^Received \[20240101-1')
disk=$(echo "$out" | sed -n 's/^disk //p')
echo "planted $planted_bytes bytes; index and text copy $disk bytes; 100 kanji: $(echo "$out" | sed -n 's/^query-cpu //p') ms CPU; probe max RSS $(echo "$out" | sed -n 's/^max-rss //p') KiB"
[ "$found" -eq "$planted" ] || fail "the 100 kanji found $found of the $planted planted mails"
[ "$disk" -le $((3 * planted_bytes)) ] || fail "her cache grew to $disk bytes for $planted_bytes planted"
# A piece of one planted mail, past its first 200 KiB.
piece=$(tail -c 2000 "$tree/hanako/Received/[20240101-100007]taro.TXT" | sed -n 2p | cut -b1-24 | iconv -f CP932 -t UTF-8)
found=$(probe hanako "$piece" | grep -E '^(Received|Saved|Sended) ')
echo "$found" | grep -q '^Received \[20240101-100007\]taro.TXT$' || fail "a piece past 200 KiB was not found: '$found'"

echo "PASSED: hanako searched her three folders; her index is hers alone"
