# Signs messages with Mail::DKIM.
# Usage: maildkim_sign.pl KEY SELECTOR DOMAIN JOB...
# JOB is "method,algorithm,infile,outfile"; the signed message goes to outfile.
use strict;
use warnings;
use Mail::DKIM::Signer;

my ($key, $selector, $domain, @jobs) = @ARGV;
for my $job (@jobs) {
    my ($method, $algorithm, $in, $out) = split /,/, $job;
    my $signer = Mail::DKIM::Signer->new(
        Algorithm => $algorithm, Method => $method, Domain => $domain,
        Selector => $selector, KeyFile => $key);
    open my $fh, '<:raw', $in or die "$in: $!";
    my $message = do { local $/; <$fh> };
    close $fh;
    $signer->PRINT($message);
    $signer->CLOSE;
    open my $oh, '>:raw', $out or die "$out: $!";
    print $oh $signer->signature->as_string, "\r\n", $message;
    close $oh;
}
