#!/usr/bin/perl
# Mail::DKIM verifies every file given, keys from DNS at 127.0.0.1:PORT.
# Prints the seconds taken; exits 1 when a message fails.
#   verify_maildkim.pl PORT FILE...
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Net::DNS::Resolver;
use Time::HiRes qw(time);

my $port = shift;
Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(nameservers => ['127.0.0.1'], port => $port));
my @data = map { local $/; open my $f, '<:raw', $_ or die "$_: $!"; scalar <$f> } @ARGV;
my $bad = 0;
my $start = time;
for my $message (@data) {
  my $dkim = Mail::DKIM::Verifier->new();
  $dkim->PRINT($message);
  $dkim->CLOSE;
  $bad++ unless $dkim->result eq 'pass';
}
printf "%.6f\n", time - $start;
exit($bad ? 1 : 0);
