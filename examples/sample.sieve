require ["fileinto", "envelope"];

if header :contains "subject" "report" {
	fileinto "Reports";
	stop;
}
if address :is :domain "from" "example.org" {
	keep;
}
