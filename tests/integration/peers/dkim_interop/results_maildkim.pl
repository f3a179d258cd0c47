# Mail::DKIM's verdict on the first signature of each message, as an RFC
# 8601 word, with the key records read from a DNS server.
# Usage: results_maildkim.pl DNS_PORT MESSAGE...
# Prints "MESSAGE<TAB>WORD<TAB>DETAIL" per message. Its own words map
# directly, "invalid" (the signature or key could not be processed) being
# permerror; this version has no temperror for signatures.
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Net::DNS;

my ($port, @messages) = @ARGV;
Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(
    nameservers => ['127.0.0.1'], port => $port, recurse => 0,
    udp_timeout => 3, tcp_timeout => 3, retry => 1));
my %words = (pass => 'pass', fail => 'fail', invalid => 'permerror',
             temperror => 'temperror', none => 'none');
for my $file (@messages) {
    my $verifier = Mail::DKIM::Verifier->new;
    open my $fh, '<:raw', $file or die "$file: $!";
    my $message = do { local $/; <$fh> };
    close $fh;
    $message =~ s/\r?\n/\r\n/g;
    $verifier->PRINT($message);
    $verifier->CLOSE;
    my ($signature) = $verifier->signatures;
    my $result = $signature ? $signature->result : 'none';
    my $detail = $signature ? ($signature->result_detail // '') : '';
    print "$file\t", ($words{$result} // $result), "\t$detail\n";
}
