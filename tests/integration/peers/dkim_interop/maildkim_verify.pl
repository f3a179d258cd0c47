# Verifies messages with Mail::DKIM; the key record comes from a stand-in
# for its DNS query.
# Usage: maildkim_verify.pl PUBLIC_KEY_BASE64_FILE MESSAGE...
# Prints each message that fails and exits 1 if any did.
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Net::DNS;

my ($key_file, @messages) = @ARGV;
open my $kh, '<', $key_file or die "$key_file: $!";
my $p = do { local $/; <$kh> };
$p =~ s/\s//g;
my $record = "v=DKIM1; k=rsa; p=$p";
{
    no warnings 'redefine';
    *Mail::DKIM::DNS::query = sub {
        my ($name) = @_;
        return Net::DNS::RR->new(name => $name, type => 'TXT',
                                 txtdata => [ $record =~ /(.{1,250})/g ]);
    };
}
my $failed = 0;
for my $file (@messages) {
    my $verifier = Mail::DKIM::Verifier->new;
    open my $fh, '<:raw', $file or die "$file: $!";
    my $message = do { local $/; <$fh> };
    close $fh;
    $verifier->PRINT($message);
    $verifier->CLOSE;
    next if $verifier->result eq 'pass';
    print "Mail::DKIM rejects $file: ", $verifier->result_detail, "\n";
    $failed = 1;
}
exit $failed;
